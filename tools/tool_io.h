// What the development tools share: headerless 16-bit little-endian sample files and a small
// table-driven command line ("-name value" pairs and -h). Header-only, so that every tool stays a
// single source file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tool_io {

// Reads a whole file of 16-bit signed little-endian samples (full scale = 32768); a final odd byte
// is ignored. Prints "<prog>: cannot open <path>: <reason>" when the file cannot be opened.
inline bool read_pcm16(const char* prog, const std::string& path, std::vector<double>& x) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    std::fprintf(stderr, "%s: cannot read %s\n", prog, path.c_str());
    return false;
  }
  x.resize(bytes.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return true;
}

// Writes the samples; every failure, the close included, is reported and returns false.
inline bool write_pcm16(const char* prog, const std::string& path, const std::vector<int16_t>& x) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<unsigned char> bytes(2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const uint16_t u = static_cast<uint16_t>(x[i]);
    bytes[2 * i] = u & 0xff;
    bytes[2 * i + 1] = u >> 8;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "%s: cannot write %s\n", prog, path.c_str());
    return false;
  }
  return true;
}

// One "-name value" option: exactly one of `text` and `number` is set. `given`, if set, records
// that the option appeared.
struct Option {
  const char* name;
  std::string* text;
  double* number;
  bool* given;
};

enum class Parsed { ok, help, error };

// Every word is an option name followed by its value, except -h/--help. A number is read in the
// standard floating-point notation and must use the whole word; a later option overrides an
// earlier one.
inline Parsed parse_options(const char* prog, int argc, char** argv, const std::vector<Option>& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") return Parsed::help;
    const Option* opt = nullptr;
    for (const Option& o : options)
      if (word == o.name) opt = &o;
    if (!opt) {
      std::fprintf(stderr, "%s: unknown option %s (try -h)\n", prog, word.c_str());
      return Parsed::error;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: option %s needs a value (try -h)\n", prog, word.c_str());
      return Parsed::error;
    }
    const char* value = argv[++i];
    if (opt->text) {
      *opt->text = value;
    } else {
      char* end = nullptr;
      const double v = std::strtod(value, &end);
      if (end == value || *end != '\0') {
        std::fprintf(stderr, "%s: %s %s: not a number\n", prog, word.c_str(), value);
        return Parsed::error;
      }
      *opt->number = v;
    }
    if (opt->given) *opt->given = true;
  }
  return Parsed::ok;
}

}  // namespace tool_io
