#include "speech/model_sizes.h"

namespace nalfor::speech {

int approx_size_mb(std::string_view canonical_name) {
  for (const auto& [name, size] : APPROX_SIZE_MB) {
    if (name == canonical_name) return size;
  }
  return 0;
}

}  // namespace nalfor::speech
