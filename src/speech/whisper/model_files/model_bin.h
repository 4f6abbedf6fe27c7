#pragma once
// Reader of CTranslate2's model.bin: a header, named variables (tensors and
// scalars) and aliases. Sizes in the file are checked against the file's real
// length before anything is allocated.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nalfor::whisper {

enum class DType : std::uint8_t { FLOAT32 = 0, INT8 = 1, INT16 = 2, INT32 = 3, FLOAT16 = 4, BFLOAT16 = 5 };

const char* dtype_name(DType t);
int dtype_size(DType t);

struct RawVariable {
  std::vector<std::int64_t> shape;  // empty for a scalar
  DType dtype = DType::FLOAT32;
  std::vector<std::uint8_t> bytes;  // little-endian, row-major
  // Read lazily: the data is still in the file at `offset` (bytes is empty;
  // ModelBin::read_range and to_float read it).
  bool deferred = false;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  std::int64_t elements() const;
};

struct ModelBin {
  std::filesystem::path path;
  std::uint32_t binary_version = 0;
  std::string spec_name;
  std::uint32_t spec_revision = 1;
  std::map<std::string, RawVariable> variables;
  std::map<std::string, std::string> aliases;  // alias name -> target name
  // The file, kept open for reading the deferred tensors: one open for a
  // model's hundreds of them (each open is dear on Windows). Copies share it;
  // no two threads read through it at once.
  std::shared_ptr<std::ifstream> open_file;

  // The variable by name, through aliases; nullptr when absent.
  const RawVariable* find(const std::string& name) const;
  // The same, but a missing variable is an EngineError naming the file.
  const RawVariable& get(const std::string& name) const;

  // Bytes [from, from + length) of the variable's data (through aliases):
  // in place when they are in memory, otherwise read from the file into
  // `buffer` (at least `length` bytes), which is then what is returned.
  const std::uint8_t* read_range(const std::string& name, std::uint64_t from, std::uint64_t length,
                                 std::uint8_t* buffer) const;

  // A tensor converted to float32 (int8/int16 dequantized with "<name>_scale").
  std::vector<float> to_float(const std::string& name) const;
  // A scalar (any numeric dtype) as a number.
  double scalar(const std::string& name) const;
};

inline constexpr std::uint32_t MAX_BINARY_VERSION = 6;

// Throws EngineError "<path>: <defect>" for any defect. With lazy, tensors
// of 4 KiB or more stay in the file until read, so that converting
// them one by one never holds the whole file in memory.
ModelBin read_model_bin(const std::filesystem::path& path, bool lazy = false);

}  // namespace nalfor::whisper
