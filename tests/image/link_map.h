// Reads the symbols of an lld-link /map file: the preferred load address and, for each public and
// static symbol, its name and its address (load address plus RVA).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace link_map {

struct Symbol {
  std::string Name;
  uint64_t Address = 0;
};

struct LinkMap {
  std::optional<uint64_t> PreferredLoadAddress;
  std::vector<Symbol> Symbols;

  const Symbol* Find(const std::string& Name) const;
};

LinkMap Parse(const std::string& Text);

} // namespace link_map
