#pragma once
// The checked-in list of records known to fail on a back end: one line per
// record, "<file>:<line> <reason>", with `#` comment lines. A failing record
// not on the list fails the run, and so does a listed record that passes,
// so the list can only shrink.
#include <expected>
#include <map>
#include <string>

namespace slt {

class KnownFailures {
 public:
  static std::expected<KnownFailures, std::string> parse(std::string_view text);
  static std::expected<KnownFailures, std::string> load(const std::string& path);

  const std::string* find(const std::string& file, int line) const;
  const std::map<int, std::string>* of_file(const std::string& file) const;

  // Replaces the entries of `file` with `lines`.
  void set_file(const std::string& file, std::map<int, std::string> lines);

  // The reason to list a record under that fails now with `reason`: the
  // listed one when it was written by hand as a "dialect difference:" and
  // still names that failure, else `reason`.
  std::string reason_for(const std::string& file, int line, const std::string& reason) const;

  size_t size() const;
  // The list as its file holds it, files and lines in order.
  std::string to_text() const;

 private:
  std::map<std::string, std::map<int, std::string>> files_;
};

}  // namespace slt
