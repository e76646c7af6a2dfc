#include "settings/Profile.h"
// stub: to be written
namespace profile {
int GetInt(std::string_view, std::string_view, int d, const std::filesystem::path&) { return d; }
std::string GetString(std::string_view, std::string_view, std::string_view d, std::size_t, const std::filesystem::path&) { return std::string(d); }
bool WriteString(std::string_view, std::string_view, std::string_view, const std::filesystem::path&) { return false; }
}
