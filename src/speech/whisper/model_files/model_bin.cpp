/*
 * Parses a model file front to back into named variables and aliases, then answers requests for
 * them by name. The parser counts the bytes left and compares tensor sizes with that count before
 * it sizes a buffer or skips ahead. In lazy mode the larger tensors are recorded only by offset,
 * and their bytes come later through one shared stream whose position moves with each read. Name
 * lookup takes a stored variable first and otherwise follows a single alias step. Range reads and
 * float conversion accept both loaded and deferred data, while scalars are taken straight from
 * memory.
 */
#include "speech/whisper/model_files/model_bin.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "speech/whisper/ops/half.h"
#include "speech/whisper/ops/widen.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

constexpr int MAX_RANK = 8;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
  throw EngineError(path.string() + ": " + what);
}

// Sequential reader that knows how many bytes remain, so that no size field can
// make it allocate more than the file holds.
class Reader {
 public:
  // Seeking to the end gives the length. total_ then stays fixed while remaining_ counts down, and
  // position() is the difference: 1000 bytes in total with 400 remaining means offset 600.
  explicit Reader(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) fail(path_, "cannot open the file");
    in_.seekg(0, std::ios::end);
    remaining_ = static_cast<std::uint64_t>(in_.tellg());
    total_ = remaining_;
    in_.seekg(0, std::ios::beg);
  }

  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t position() const { return total_ - remaining_; }

  // The comparison with remaining_ is what detects a short file here, because seeking a file
  // stream past its end need not fail.
  void skip(std::uint64_t n, const std::string& context) {
    if (n > remaining_) fail(path_, "truncated data in " + context);
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) fail(path_, "read error in " + context);
    remaining_ -= n;
  }

  void bytes(void* out, std::uint64_t n, const std::string& context) {
    if (n > remaining_) fail(path_, "truncated data in " + context);
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) fail(path_, "read error in " + context);
    remaining_ -= n;
  }

  // Builds the value from its lowest byte upwards, so the result does not depend on the host's
  // byte order: 04 01 read as 16 bits gives 4 + 256 = 260. It is used with unsigned types, which
  // keeps shifts into the top bit well defined.
  template <typename T>
  T value(const std::string& context) {
    unsigned char buf[sizeof(T)];
    bytes(buf, sizeof(T), context);
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(buf[i]) << (8 * i));
    return v;
  }

  // The stored length includes the terminating zero: "abc" is stored as length 4 and four bytes. A
  // length of 1 is therefore a valid empty string, while 0 is refused, since there would be no
  // last character to check.
  std::string string(const std::string& context) {
    auto len = value<std::uint16_t>(context);
    if (len == 0) fail(path_, "empty string in " + context);
    std::string s(len, '\0');
    bytes(s.data(), len, context);
    if (s.back() != '\0') fail(path_, "unterminated string in " + context);
    s.pop_back();
    return s;
  }

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  std::uint64_t remaining_ = 0;
  std::uint64_t total_ = 0;
};

// Smaller tensors are loaded even in lazy mode. ModelBin::scalar relies on this: it reads the
// bytes in memory without looking at `deferred`, so this limit must stay above the four bytes of
// the widest element.
constexpr std::uint64_t LAZY_MIN_BYTES = 4096;

// Copied rather than cast, because a byte buffer promises no float alignment.
float read_f32(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

}  // namespace

const char* dtype_name(DType t) {
  switch (t) {
    case DType::FLOAT32:
      return "float32";
    case DType::INT8:
      return "int8";
    case DType::INT16:
      return "int16";
    case DType::INT32:
      return "int32";
    case DType::FLOAT16:
      return "float16";
    case DType::BFLOAT16:
      return "bfloat16";
  }
  return "unknown";
}

// The size is 0 only for a value outside the enum. read_model_bin refuses such ids before it
// multiplies by this.
int dtype_size(DType t) {
  switch (t) {
    case DType::FLOAT32:
    case DType::INT32:
      return 4;
    case DType::INT16:
    case DType::FLOAT16:
    case DType::BFLOAT16:
      return 2;
    case DType::INT8:
      return 1;
  }
  return 0;
}

std::int64_t RawVariable::elements() const {
  // A zero dimension empties the tensor; the other dimensions' product need
  // not fit in 64 bits then (the reader only bounds the product of a non-empty shape).
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  // Starting from 1 makes a scalar, whose shape is empty, count as one element.
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// The layout depends on the version: the spec name and revision exist from version 2, the alias
// table from 3, and an explicit type id with a byte count from 4. The fields are read strictly in
// file order, so a field added or dropped here shifts everything after it.
ModelBin read_model_bin(const std::filesystem::path& path, bool lazy) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) fail(path, "missing file");
  ModelBin bin;
  bin.path = path;
  Reader r(path);
  bin.binary_version = r.value<std::uint32_t>("the header");
  if (bin.binary_version < 1 || bin.binary_version > MAX_BINARY_VERSION) {
    fail(path, "unsupported binary version " + std::to_string(bin.binary_version) +
                   " (this engine reads versions 1 to " + std::to_string(MAX_BINARY_VERSION) + ")");
  }
  if (bin.binary_version >= 2) {
    bin.spec_name = r.string("the header");
    bin.spec_revision = r.value<std::uint32_t>("the header");
  }
  // The bound is only a quick plausibility check, since the reads below catch the exact shortfall.
  // With 1000 bytes left, at most 250 variables are accepted.
  auto count = r.value<std::uint32_t>("the header");
  // Each record needs at least a name (3 bytes), a rank and some size field.
  if (count > r.remaining() / 4) fail(path, "variable count " + std::to_string(count) + " exceeds the file's size");
  for (std::uint32_t v = 0; v < count; ++v) {
    const std::string where = "variable #" + std::to_string(v);
    std::string name = r.string(where);
    const std::string ctx = "variable '" + name + "'";
    RawVariable var;
    auto rank = r.value<std::uint8_t>(ctx);
    if (rank > MAX_RANK) fail(path, "rank " + std::to_string(rank) + " of " + ctx + " is not supported");
    // The running product is clamped to one more than the bytes left. Without that, a shape of
    // four dimensions of 65536 would wrap to 0 and match an empty payload. A clamped count stays
    // above what remains, so a size field that agrees with it still fails the truncation check
    // below.
    std::uint64_t elements = 1;
    for (int i = 0; i < rank; ++i) {
      auto d = r.value<std::uint32_t>(ctx);
      var.shape.push_back(d);
      elements *= d;
      if (elements > r.remaining() + 1) elements = r.remaining() + 1;  // saturate: caught below
    }
    std::uint64_t num_bytes = 0;
    if (bin.binary_version >= 4) {
      auto id = r.value<std::uint8_t>(ctx);
      // Keeps the cast within the enumerators of DType, which are numbered 0 to 5.
      if (id > 5) fail(path, "unknown data type id " + std::to_string(id) + " of " + ctx);
      var.dtype = static_cast<DType>(id);
      num_bytes = r.value<std::uint32_t>(ctx);
      // The size field counts bytes here: a float16 tensor of shape [2, 3] must say 12.
      if (num_bytes != elements * static_cast<std::uint64_t>(dtype_size(var.dtype))) {
        fail(path, ctx + " holds " + std::to_string(num_bytes) + " bytes, its shape needs " +
                       std::to_string(elements * dtype_size(var.dtype)));
      }
    } else {
      // Before version 4 only the item size is stored, and the type is inferred from it, so two
      // bytes mean int16 and four mean float32. The second field counts elements, not bytes.
      auto item = r.value<std::uint8_t>(ctx);
      auto n = r.value<std::uint32_t>(ctx);
      if (item == 4)
        var.dtype = DType::FLOAT32;
      else if (item == 2)
        var.dtype = DType::INT16;
      else if (item == 1)
        var.dtype = DType::INT8;
      else
        fail(path, "unknown item size " + std::to_string(item) + " of " + ctx);
      if (n != elements)
        fail(path, ctx + " holds " + std::to_string(n) + " values, its shape needs " + std::to_string(elements));
      num_bytes = static_cast<std::uint64_t>(n) * item;
    }
    // Must come before the resize below, so that a false size cannot trigger a large allocation.
    if (num_bytes > r.remaining()) fail(path, "truncated data in " + ctx);
    var.size = num_bytes;
    if (lazy && num_bytes >= LAZY_MIN_BYTES) {
      var.deferred = true;
      // Taken before the skip, while the reader stands on the first data byte.
      var.offset = r.position();
      r.skip(num_bytes, ctx);
    } else {
      var.bytes.resize(num_bytes);
      r.bytes(var.bytes.data(), num_bytes, ctx);
    }
    // A name that occurs twice keeps the later record.
    bin.variables[name] = std::move(var);
  }
  if (bin.binary_version >= 3) {
    auto n = r.value<std::uint32_t>("the alias table");
    if (n > r.remaining() / 4) fail(path, "alias count " + std::to_string(n) + " exceeds the file's size");
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string alias = r.string("the alias table");
      std::string target = r.string("the alias table");
      // The target has to be a variable, not another alias, which is why find() needs only one
      // step.
      if (!bin.variables.count(target)) fail(path, "alias '" + alias + "' names a missing variable '" + target + "'");
      bin.aliases[alias] = target;
      // Lets a quantized weight find its scale under the alias too. The scale's presence is not
      // checked, and find() returns nullptr if the target has none.
      bin.aliases[alias + "_scale"] = target + "_scale";
    }
  }
  // A failed open is not reported here but by read_range, when a deferred tensor is first needed.
  if (lazy) bin.open_file = std::make_shared<std::ifstream>(path, std::ios::binary);
  return bin;
}

const RawVariable* ModelBin::find(const std::string& name) const {
  auto it = variables.find(name);
  if (it != variables.end()) return &it->second;
  auto a = aliases.find(name);
  if (a == aliases.end()) return nullptr;
  it = variables.find(a->second);
  return it == variables.end() ? nullptr : &it->second;
}

const RawVariable& ModelBin::get(const std::string& name) const {
  const RawVariable* v = find(name);
  if (!v) fail(path, "missing variable '" + name + "'");
  return *v;
}

const std::uint8_t* ModelBin::read_range(const std::string& name, std::uint64_t from, std::uint64_t length,
                                         std::uint8_t* buffer) const {
  const RawVariable& v = get(name);
  // For loaded data the size comes from the vector, because Builder::release in weights.cpp
  // empties `bytes` but leaves `size` as it was.
  const std::uint64_t total = v.deferred ? v.size : v.bytes.size();
  // Compared in two steps because from + length could wrap around: from 8 and length 2^64 - 4
  // would add up to 4.
  if (from > total || length > total - from) {
    fail(path, "reading past the end of '" + name + "'");
  }
  // This pointer refers to the variable's own storage and dies when that is released. `buffer`
  // stays untouched, so callers must use the returned pointer.
  if (!v.deferred) return v.bytes.data() + from;
  if (length == 0) return buffer;
  std::ifstream* in = open_file.get();
  if (!in || !in->is_open()) fail(path, "cannot open the file again to read '" + name + "'");
  // Clears the error flags of an earlier failed read, which would otherwise make this one fail as
  // well. The seek is absolute because other reads have moved the shared position.
  in->clear();
  in->seekg(static_cast<std::streamoff>(v.offset + from));
  in->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
  if (!*in) fail(path, "the file changed while '" + name + "' was read");
  return buffer;
}

// Converts the whole tensor at once, so for a deferred one the raw bytes and the floats are in
// memory together.
std::vector<float> ModelBin::to_float(const std::string& name) const {
  const RawVariable& v = get(name);
  const std::int64_t n = v.elements();
  std::vector<float> out(static_cast<std::size_t>(n));
  std::unique_ptr<std::uint8_t[]> read;
  // Left uninitialised because the read fills all of it. It stays null for loaded variables, where
  // read_range returns their own bytes.
  if (v.deferred) read = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(v.size));
  const std::uint8_t* p = read_range(name, 0, v.deferred ? v.size : v.bytes.size(), read.get());
  switch (v.dtype) {
    case DType::FLOAT32:
      if (n > 0) std::memcpy(out.data(), p, n * 4);  // an empty tensor has no buffers at all
      break;
    case DType::FLOAT16:
      widen_half(p, n, out.data());
      break;
    case DType::BFLOAT16:
      widen_bfloat16(p, n, out.data());
      break;
    case DType::INT32:
      // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
      for (std::int64_t i = 0; i < n; ++i) {
        std::int32_t x;
        std::memcpy(&x, p + 4 * i, 4);
        out[i] = static_cast<float>(x);
      }
      break;
    case DType::INT8:
    case DType::INT16: {
      const RawVariable* sv = find(name + "_scale");
      const bool is8 = v.dtype == DType::INT8;
      std::vector<float> scales;
      // A scale is stored as floats; refusing a quantized one also bounds this recursion.
      if (sv && (sv->dtype == DType::INT8 || sv->dtype == DType::INT16)) {
        fail(path, "'" + name + "_scale' is itself quantized");
      }
      if (sv)
        scales = to_float(name + "_scale");
      else if (!is8)
        scales = {1000.0f};  // old int16 files without a saved scale
      else
        fail(path, "missing variable '" + name + "_scale' for the int8 weight '" + name + "'");
      // Either one scale serves the whole tensor or there is one for each index of the first
      // dimension. A scalar counts as one row.
      const std::int64_t rows = v.shape.empty() ? 1 : v.shape[0];
      const std::int64_t per_row = rows > 0 ? n / rows : 0;
      if (scales.size() != 1 && static_cast<std::int64_t>(scales.size()) != rows) {
        fail(path, "'" + name + "_scale' has " + std::to_string(scales.size()) + " values for " + std::to_string(rows) +
                       " rows");
      }
      for (std::int64_t i = 0; i < n; ++i) {
        // The cast back to int16 restores the sign: bytes FE FF combine to 0xFFFE, which is -2.
        float q = is8 ? static_cast<float>(static_cast<std::int8_t>(p[i]))
                      : static_cast<float>(static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        // Values are stored multiplied by their scale, hence the division. In a [2, 3] tensor
        // per_row is 3, so element 4 belongs to row 1 and uses scales[1]; a stored 64 with scale
        // 128 gives 0.5.
        float s = scales.size() == 1 ? scales[0] : scales[per_row ? i / per_row : 0];
        out[i] = q / s;
      }
      break;
    }
  }
  return out;
}

double ModelBin::scalar(const std::string& name) const {
  const RawVariable& v = get(name);
  // Shapes such as [1] pass as well as an empty one. A released variable has shape {0} and is
  // refused here, before its missing bytes are touched.
  if (v.elements() != 1) fail(path, "'" + name + "' is not a scalar");
  const std::uint8_t* p = v.bytes.data();
  switch (v.dtype) {
    case DType::FLOAT32:
      return read_f32(p);
    case DType::INT8:
      return static_cast<std::int8_t>(p[0]);
    case DType::INT16:
      return static_cast<std::int16_t>(p[0] | (p[1] << 8));
    case DType::INT32: {
      std::int32_t x;
      std::memcpy(&x, p, 4);
      return x;
    }
    case DType::FLOAT16:
      return half_to_float(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    case DType::BFLOAT16:
      return bfloat16_to_float(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
  }
  return 0.0;
}

}  // namespace nalfor::whisper
