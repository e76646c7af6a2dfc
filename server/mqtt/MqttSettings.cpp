/*
 * Turns the mqtt section into a struct, parses the broker's url and finds what would keep
 * publishing from working. ReadMqttSettings judges nothing: it fills in defaults and passes odd
 * values on, and MqttSettingsFault is the step that refuses them. That check runs the url through
 * ParseBrokerUrl, so both agree on which urls are valid. No state is kept between calls.
 */
#include "server/mqtt/MqttSettings.h"

#include "server/mqtt/MqttTopic.h"
#include "settings/Profile.h"

#include <mosquitto.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>

namespace {

constexpr const char* kSection = "mqtt";

std::string DefaultClientId()
{
    // With an error_code the lookup does not throw; a failure gives the id "relayvane-host"
    // instead.
    boost::system::error_code error;
    const std::string host = boost::asio::ip::host_name(error);
    return "relayvane-" + (error ? std::string("host") : host);
}

} // namespace

MqttSettings ReadMqttSettings()
{
    MqttSettings settings;
    settings.strUrl = profile::GetString(kSection, "url", "");
    // A topic key that is present but empty counts as missing, so the default pattern stays.
    if (std::string topic = profile::GetString(kSection, "topic", ""); !topic.empty()) {
        settings.strTopic = std::move(topic);
    }
    settings.nQos = profile::GetInt(kSection, "qos", settings.nQos);
    settings.strClientId = profile::GetString(kSection, "client_id", "");
    if (settings.strClientId.empty()) {
        settings.strClientId = DefaultClientId();
    }
    settings.strUsername = profile::GetString(kSection, "username", "");
    settings.strPassword = profile::GetString(kSection, "password", "");
    settings.strCa = profile::GetString(kSection, "ca", "");
    settings.strCert = profile::GetString(kSection, "cert", "");
    settings.strKey = profile::GetString(kSection, "key", "");
    return settings;
}

std::string BrokerAddress::Text() const
{
    const bool bIpv6 = strHost.find(':') != std::string::npos;
    return std::string(bTls ? "mqtts://" : "mqtt://") + (bIpv6 ? "[" + strHost + "]" : strHost) + ":" +
           std::to_string(nPort);
}

std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url)
{
    BrokerAddress address;
    if (url.starts_with("mqtts://")) {
        address.bTls = true;
        address.nPort = 8883;
        url.remove_prefix(8);
    } else if (url.starts_with("mqtt://")) {
        address.nPort = 1883;
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    // One closing slash is tolerated; a second one, or a path, is still there for the next check
    // to refuse.
    if (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    // User information would put a secret into the url; credentials have keys of their own.
    if (url.find_first_of("@/?# \t") != std::string_view::npos) {
        return std::nullopt;
    }
    // The host, bracketed when it is an IPv6 address, then nothing or ":" and the port.
    std::string_view rest;
    if (url.starts_with("[")) {
        const std::size_t close = url.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address.strHost = url.substr(1, close - 1);
        rest = url.substr(close + 1);
    } else {
        // Without a colon find returns npos, the largest size_t, so min picks the url's length and
        // rest is empty. For broker:1884 colon is 6: the host is broker, rest is :1884.
        const std::size_t colon = std::min(url.find(':'), url.size());
        address.strHost = url.substr(0, colon);
        rest = url.substr(colon);
    }
    // Refuses text after the closing bracket that is no port, as in [::1]x, and a colon with
    // nothing behind it.
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
        return std::nullopt;
    }
    const std::string_view port = rest.empty() ? rest : rest.substr(1);
    if (address.strHost.empty()) {
        return std::nullopt;
    }
    if (!port.empty()) {
        int value = 0;
        // from_chars stops at the first character that is no digit, so end must be checked too:
        // 1883x parses as 1883 but ends one short. A number too large for int comes back as an
        // error.
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
            return std::nullopt;
        }
        address.nPort = value;
    }
    return address;
}

// Reports the first fault found. An empty url is a fault here as well, so a caller that takes it
// as publishing switched off must test for that first.
std::optional<std::string> MqttSettingsFault(const MqttSettings& settings)
{
    if (!ParseBrokerUrl(settings.strUrl)) {
        // The url itself is left out: it may be mistyped with a secret in it.
        return "the url must be mqtt://host:port or mqtts://host:port";
    }
    if (settings.nQos != 0 && settings.nQos != 1) {
        return "qos must be 0 or 1";
    }
    std::string topic;
    // Checks a finished topic, not the pattern, with 1 as a sample for both ids: the default
    // becomes relayvane/1/1. The wildcards + and # do not pass, as MQTT allows them only in
    // subscriptions.
    CTopicPattern(settings.strTopic).Format(1, 1, topic);
    // The client library refuses each line of a topic that is not UTF-8 (a settings file saved in a
    // legacy code page): better not to start than to drop every line.
    if (topic.empty() || mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
        return "the topic " + settings.strTopic + " cannot be published to";
    }
    if (settings.strCert.empty() != settings.strKey.empty()) {
        return "cert and key go together";
    }
    // Tests only that the named files open; their content is not looked at. Empty names are
    // skipped.
    for (const std::string* file : {&settings.strCa, &settings.strCert, &settings.strKey}) {
        if (!file->empty() && !std::ifstream(*file)) {
            return "cannot read the TLS file " + *file;
        }
    }
    return std::nullopt;
}
