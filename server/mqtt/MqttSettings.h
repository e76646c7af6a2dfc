#pragma once
// The [mqtt] section of the settings file: where and how every line is also published. Without
// a url nothing is published.

#include <optional>
#include <string>
#include <string_view>

struct MqttSettings {
    std::string strUrl;  // mqtt://host:port or mqtts://host:port; empty: publishing off
    std::string strTopic = "relayvane/%d/%d";
    int nQos = 1;
    std::string strClientId;  // default: "relayvane-" and the host name
    std::string strUsername;
    std::string strPassword;
    std::string strCa;    // TLS: the CA file that signed the broker's certificate
    std::string strCert;  // TLS: the client certificate, with strKey
    std::string strKey;

    bool operator==(const MqttSettings&) const = default;
};

// Reads the section now; missing keys give the defaults above.
MqttSettings ReadMqttSettings();

struct BrokerAddress {
    std::string strHost;
    int nPort = 0;
    bool bTls = false;
    // "mqtt://host:port" or "mqtts://host:port": what the log shows of the broker.
    std::string Text() const;
};

// Parses mqtt://host[:port] or mqtts://host[:port] (default ports 1883 and 8883; an IPv6 host
// in brackets); nullopt for anything else, user information in the url included.
std::optional<BrokerAddress> ParseBrokerUrl(std::string_view url);

// Why the publisher cannot work with these settings (a text for the log, never holding the url or
// the password); nullopt when it can.
std::optional<std::string> MqttSettingsFault(const MqttSettings& settings);
