#include "support/held_file.h"

namespace nalfor::test {
namespace fs = std::filesystem;

namespace {

fs::path aside(const fs::path& file) {
  fs::path path = file;
  path += ".held";
  return path;
}

}  // namespace

HeldFile::HeldFile(const fs::path& file) : file_(file) {
  fs::rename(file_, aside(file_));
  // Reading the process's own memory at address 0 fails with an input/output error.
  fs::create_symlink("/proc/self/mem", file_);
  held_ = true;
}

HeldFile::~HeldFile() {
  try {
    release();
  } catch (...) {
  }
}

void HeldFile::release() {
  if (!held_) return;
  held_ = false;
  // One rename replaces the link, so that no reader ever finds the file missing.
  fs::rename(aside(file_), file_);
}

}  // namespace nalfor::test
