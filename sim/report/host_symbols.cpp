// Reads the function symbols of /proc/self/exe once: each STT_FUNC symbol of the symbol table (the
// dynamic one when the program is stripped), moved by the load address of a position-independent
// program, and demangled.
#include "sim/report/host_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace sim {
namespace {

// The main program is the first object dl_iterate_phdr visits; its load bias moves every symbol.
int TakeFirstLoadBias(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uint64_t*>(data) = info->dlpi_addr;
  return 1;
}

uint64_t LoadBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(TakeFirstLoadBias, &bias);
  return bias;
}

// "sim::(anonymous namespace)::Foo(void*)" → "Foo": the name before the parameter list, without
// its scopes.
std::string Unqualified(const std::string& name) {
  std::string base = name;
  if (!base.empty() && base.back() == ')') {
    int depth = 0;
    for (size_t i = base.size(); i-- > 0;) {
      depth += base[i] == ')' ? 1 : base[i] == '(' ? -1 : 0;
      if (depth == 0) {
        base.resize(i);
        break;
      }
    }
  }
  const size_t scope = base.rfind("::");
  return scope == std::string::npos ? base : base.substr(scope + 2);
}

std::string Demangled(const char* name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return Unqualified(result);
}

const Elf64_Shdr* SymbolTable(const uint8_t* image, size_t size, uint32_t type) {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  if (size < sizeof(Elf64_Ehdr) || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shoff + uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > size) {
    return nullptr;
  }
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; i++) {
    if (sections[i].sh_type == type && sections[i].sh_link < header->e_shnum &&
        sections[i].sh_offset + sections[i].sh_size <= size) {
      return &sections[i];
    }
  }
  return nullptr;
}

void ReadFunctions(const uint8_t* image, size_t size, std::map<uint64_t, std::string>& names) {
  const Elf64_Shdr* table = SymbolTable(image, size, SHT_SYMTAB);
  if (table == nullptr) {
    table = SymbolTable(image, size, SHT_DYNSYM);
  }
  if (table == nullptr) {
    return;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  const Elf64_Shdr& strings = sections[table->sh_link];
  if (strings.sh_offset + strings.sh_size > size) {
    return;
  }
  const char* text = reinterpret_cast<const char*>(image + strings.sh_offset);
  const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image + table->sh_offset);
  const uint64_t bias = header->e_type == ET_DYN ? LoadBias() : 0;
  for (size_t i = 0; i < table->sh_size / sizeof(Elf64_Sym); i++) {
    const Elf64_Sym& symbol = symbols[i];
    if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_value != 0 &&
        symbol.st_name < strings.sh_size) {
      names.emplace(symbol.st_value + bias, Demangled(text + symbol.st_name));
    }
  }
}

std::map<uint64_t, std::string> ReadProgramFunctions() {
  std::map<uint64_t, std::string> names;
  const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (file < 0 || fstat(file, &status) != 0 || status.st_size <= 0) {
    if (file >= 0) {
      close(file);
    }
    return names;
  }
  const size_t size = size_t(status.st_size);
  void* image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
  close(file);
  if (image != MAP_FAILED) {
    ReadFunctions(static_cast<const uint8_t*>(image), size, names);
    munmap(image, size);
  }
  return names;
}

} // namespace

std::string FunctionNameAt(uint64_t address) {
  static const std::map<uint64_t, std::string> functions = ReadProgramFunctions();
  auto found = functions.find(address);
  return found == functions.end() ? "" : found->second;
}

} // namespace sim
