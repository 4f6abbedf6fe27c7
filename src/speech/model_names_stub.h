#pragma once
// Temporary stand-ins for the model-name functions that the settings code
// provides; removed when that code is in.
#include <optional>
#include <string>
#include <string_view>

namespace nalfor::names_stub {

std::string resolve_model(std::optional<std::string_view> value);
std::string resolve_model_name(std::optional<std::string_view> value);
std::string to_engine_model_name(std::optional<std::string_view> value);
int approx_size_mb(std::string_view name);

}  // namespace nalfor::names_stub
