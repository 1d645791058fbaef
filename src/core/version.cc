/*
 * Orders release version strings by splitting each into dotted parts and comparing the parts
 * pairwise. parts_of turns a string into a list of numeric prefixes with their textual remainders,
 * dropping trailing zero parts. compare_numbers orders two digit strings by length, then by text.
 * compare_versions walks both lists, padding the shorter one with empty parts.
 */
#include "core/version.h"

#include <vector>

namespace tesmor {

namespace {

struct Part {
  std::string_view number;  // leading digits, leading zeros dropped
  std::string_view rest;    // what follows them
};

// Views into v are returned, so the string passed in must outlive the parts.
std::vector<Part> parts_of(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::vector<Part> out;
  while (!v.empty()) {
    size_t dot = v.find('.');
    std::string_view p = v.substr(0, dot);
    size_t digits = 0;
    while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
    // Leading zeros are stripped but at least one digit is kept, so "007" becomes "7" and "00"
    // becomes "0"; compare_numbers depends on this.
    std::string_view number = p.substr(0, digits);
    while (number.size() > 1 && number[0] == '0') number.remove_prefix(1);
    out.push_back({number, p.substr(digits)});
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  // Trailing zero parts do not count: 1.2 == 1.2.0.
  while (!out.empty() && (out.back().number.empty() || out.back().number == "0") && out.back().rest.empty())
    out.pop_back();
  return out;
}

int compare_numbers(std::string_view a, std::string_view b) {
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  // With no leading zeros, more digits means a larger number: "10" against "9" gives 1 from the
  // sizes alone.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  std::vector<Part> pa = parts_of(a), pb = parts_of(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    Part x = i < pa.size() ? pa[i] : Part{"", ""};
    Part y = i < pb.size() ? pb[i] : Part{"", ""};
    if (int c = compare_numbers(x.number, y.number)) return c;
    // A pre-release tag sorts before the plain number: 1.0rc1 < 1.0.
    if (x.rest.empty() != y.rest.empty()) return x.rest.empty() ? 1 : -1;
    int c = x.rest.compare(y.rest);
    if (c) return c < 0 ? -1 : 1;
  }
  return 0;
}

}  // namespace tesmor
