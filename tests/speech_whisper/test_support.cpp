/*
 * Locates generated test data under one root and converts between files and memory for the tests.
 * Reading a .npy file loads it whole, takes the shape and element type from its text header, and
 * returns the elements as floats. Writing goes the other way in two steps: a model description is
 * serialised to bytes in the layout of a chosen version, and a separate call puts those bytes on
 * disk, so a test can alter them in between. A plain integer matrix product serves as an exact
 * result to compare with.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "audio/engine_input.h"

namespace nalfor::whisper::test {

std::filesystem::path data_dir() { return NALFOR_WHISPER_TEST_DATA; }
std::filesystem::path model_dir(const std::string& name) { return data_dir() / "models" / name; }
std::filesystem::path reference_dir(const std::string& name) { return data_dir() / "reference" / name; }
std::filesystem::path audio_file(const std::string& name) { return data_dir() / "audio" / (name + ".wav"); }

// The error_code overload reports a failed lookup as false instead of throwing, so a test can
// skip.
bool have(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

Npy read_npy(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 10 || all.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not .npy: " + path.string());
  // Byte 6 is the major format version. Version 1 stores the header length in two little-endian
  // bytes, later ones in four, so the header text starts at 10 or 12.
  const int major = static_cast<unsigned char>(all[6]);
  std::size_t header_len, offset;
  if (major == 1) {
    header_len = static_cast<unsigned char>(all[8]) | (static_cast<unsigned char>(all[9]) << 8);
    offset = 10;
  } else {
    header_len = 0;
    for (int i = 0; i < 4; ++i)
      header_len |= static_cast<std::size_t>(static_cast<unsigned char>(all[8 + i])) << (8 * i);
    offset = 12;
  }
  const std::string header = all.substr(offset, header_len);
  const bool f8 = header.find("'<f8'") != std::string::npos;
  if (!f8 && header.find("'<f4'") == std::string::npos) throw std::runtime_error("unsupported dtype: " + header);
  if (header.find("'fortran_order': True") != std::string::npos) throw std::runtime_error("fortran order");
  Npy npy;
  // "(80, 3000)" gives 80 and 3000. The blank item after the comma in "(5,)" is skipped, and "()"
  // leaves the shape empty, so n stays 1 for a scalar.
  auto open = header.find('(', header.find("'shape'"));
  auto close = header.find(')', open);
  std::stringstream ss(header.substr(open + 1, close - open - 1));
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.find_first_not_of(" ") != std::string::npos) npy.shape.push_back(std::stoll(item));
  }
  std::int64_t n = 1;
  for (auto d : npy.shape) n *= d;
  const char* p = all.data() + offset + header_len;
  npy.data.resize(n);
  for (std::int64_t i = 0; i < n; ++i) {
    if (f8) {
      double v;
      // memcpy because the elements sit at an arbitrary offset in a char buffer, which need not be
      // aligned for them.
      std::memcpy(&v, p + 8 * i, 8);
      npy.data[i] = static_cast<float>(v);
    } else {
      std::memcpy(&npy.data[i], p + 4 * i, 4);
    }
  }
  return npy;
}

namespace {
// Appends the low bytes of v, least significant first: 0x0102 in 2 bytes becomes 02 01.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length counts the closing zero byte: "ab" is written as 03 00 61 62 00.
void put_string(std::vector<std::uint8_t>& out, const std::string& s) {
  put(out, s.size() + 1, 2);
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}
}  // namespace

std::vector<std::uint8_t> write_model_bin(const ModelBin& bin, std::uint32_t version) {
  std::vector<std::uint8_t> out;
  put(out, version, 4);
  if (version >= 2) {
    put_string(out, bin.spec_name);
    put(out, bin.spec_revision, 4);
  }
  put(out, bin.variables.size(), 4);
  for (const auto& [name, v] : bin.variables) {
    put_string(out, name);
    put(out, v.shape.size(), 1);
    for (auto d : v.shape) put(out, static_cast<std::uint64_t>(d), 4);
    // From version 4 on, a type id and the size in bytes; before that, the item size and the item
    // count. 24 bytes of 4-byte items give 4, then 6 in the old form.
    if (version >= 4) {
      put(out, static_cast<std::uint8_t>(v.dtype), 1);
      put(out, v.bytes.size(), 4);
    } else {
      const int item = dtype_size(v.dtype);
      put(out, item, 1);
      put(out, v.bytes.size() / item, 4);
    }
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
  }
  if (version >= 3) {
    // The count precedes the entries, so this loop must leave out the same "_scale" aliases as the
    // one below.
    std::size_t n = 0;
    for (const auto& [alias, target] : bin.aliases)
      n += alias.size() < 6 || alias.compare(alias.size() - 6, 6, "_scale") != 0;
    put(out, n, 4);
    for (const auto& [alias, target] : bin.aliases) {
      if (alias.size() >= 6 && alias.compare(alias.size() - 6, 6, "_scale") == 0) continue;
      put_string(out, alias);
      put_string(out, target);
    }
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, since the stream stays in its failed state through the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> read_audio(const std::filesystem::path& path) { return audio::read_audio(path); }

// Rows of b are the columns of the product's right-hand side, so both operands are read along k.
// With m = n = 1 and k = 2, {1, 2} and {3, 4} give 11.
std::vector<std::int32_t> int8_product(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b,
                                       std::int64_t m, std::int64_t n, std::int64_t k) {
  std::vector<std::int32_t> c(static_cast<std::size_t>(m * n));
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      std::int32_t acc = 0;
      for (std::int64_t p = 0; p < k; ++p) acc += a[i * k + p] * b[j * k + p];
      c[i * n + j] = acc;
    }
  }
  return c;
}

}  // namespace nalfor::whisper::test
