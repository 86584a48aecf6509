// The names of functions in the running program, from its own ELF symbol table: the report names
// every procedure and notify function the driver hands over by its address, with no list of
// functions to keep beside the code.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The unqualified name of the function that starts at this address ("ProgramFeatures"), or an
// empty string when no function of the program starts there (or the program has no symbol table).
std::string FunctionNameAt(uint64_t address);

} // namespace sim
