// Runtime variables kept in memory for the boot: name, vendor GUID, attributes and data. Every
// SetVariable is written to the log, so that what the driver publishes (AcpiGlobalVariable) can be
// read there.
#include "qemu/platform/platform_tables.h"

#include "qemu/platform/guid_compare.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/bsp_guard.h"

namespace {

constexpr UINTN MaximumVariables = 32;
constexpr UINTN MaximumNameChars = 64;
constexpr UINTN MaximumDataSize = 1024;

// A slot with Used false is free, whatever its other fields still hold. In a used slot Name is
// terminated and Size is at most MaximumDataSize.
struct Variable {
  bool Used;
  CHAR16 Name[MaximumNameChars];
  EFI_GUID Vendor;
  UINT32 Attributes;
  UINTN Size;
  UINT8 Data[MaximumDataSize];
  UINTN Writes; // SetVariable calls that stored data under this name
};

Variable Variables[MaximumVariables];
EFI_RUNTIME_SERVICES RuntimeServicesTable;

// The number of characters before the terminating 0, or MaximumNameChars when there is none in
// reach (such a name is refused).
UINTN NameLength(const CHAR16* Name) {
  UINTN Length = 0;
  while (Length < MaximumNameChars && Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// Stops at the first difference or at a shared terminator. Names that agree for MaximumNameChars
// characters without a terminator count as different.
bool SameName(const CHAR16* A, const CHAR16* B) {
  for (UINTN Index = 0; Index < MaximumNameChars; Index++) {
    if (A[Index] != B[Index]) {
      return false;
    }
    if (A[Index] == 0) {
      return true;
    }
  }
  return false;
}

// A variable is identified by name and vendor together, so the same name under two GUIDs is two
// variables.
Variable* Find(const CHAR16* Name, const EFI_GUID& Vendor) {
  for (Variable& Candidate : Variables) {
    if (Candidate.Used && GuidEqual(Candidate.Vendor, Vendor) && SameName(Candidate.Name, Name)) {
      return &Candidate;
    }
  }
  return nullptr;
}

void LogVariable(const char* Kind, const Variable& Entry) {
  char Guid[37];
  GuidToText(Entry.Vendor, Guid);
  LogBegin(Kind);
  LogStringUtf16("name", Entry.Name, MaximumNameChars);
  LogString("guid", Guid);
  LogHex("attributes", Entry.Attributes);
  LogBytes("data", Entry.Data, Entry.Size);
  LogEnd();
}

} // namespace

EFIAPI EFI_STATUS PlatformGetVariable(const CHAR16* Name, const EFI_GUID* Vendor,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  RequireBootstrapProcessor("GetVariable");
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Variable* Entry = Find(Name, *Vendor);
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Tested before Data, so a caller can pass size 0 and a null buffer to learn the size it needs.
  if (*DataSize < Entry->Size) {
    *DataSize = Entry->Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Entry->Size; Index++) {
    static_cast<UINT8*>(Data)[Index] = Entry->Data[Index];
  }
  *DataSize = Entry->Size;
  if (Attributes != nullptr) {
    *Attributes = Entry->Attributes;
  }
  return EFI_SUCCESS;
}

namespace {

// Creates, replaces or deletes a variable. All refusals come before the slot is touched, so a
// failed call leaves an existing variable as it was.
EFIAPI EFI_STATUS SetVariable(const CHAR16* Name, const EFI_GUID* Vendor, UINT32 Attributes,
                              UINTN DataSize, const VOID* Data) {
  RequireBootstrapProcessor("SetVariable");
  if (Name == nullptr || Vendor == nullptr || Name[0] == 0 || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Length = NameLength(Name);
  // A length of MaximumNameChars means no terminator was found. The longest accepted name is 63
  // characters, which with its terminator just fills Name.
  if (Length == MaximumNameChars || DataSize > MaximumDataSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  Variable* Entry = Find(Name, *Vendor);
  // No data or no attributes means delete. This must precede the attribute check below, which
  // would refuse Attributes 0. Only a store goes on to LogVariable.
  if (DataSize == 0 || Attributes == 0) {
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    Entry->Used = false;
    return EFI_SUCCESS;
  }
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Skipped when Find gave an entry, which is then overwritten in place; otherwise the first free
  // slot is taken.
  for (UINTN Index = 0; Entry == nullptr && Index < MaximumVariables; Index++) {
    if (!Variables[Index].Used) {
      Entry = &Variables[Index];
    }
  }
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Used is still false only for a slot just taken, so its count starts again. Storing, deleting
  // and storing once more gives 1, while two stores in a row give 2.
  if (!Entry->Used) {
    Entry->Writes = 0;
  }
  Entry->Writes++;
  Entry->Used = true;
  // The bound is inclusive so that the terminator is copied too; a reused slot may hold a longer
  // old name.
  for (UINTN Index = 0; Index <= Length; Index++) {
    Entry->Name[Index] = Name[Index];
  }
  Entry->Vendor = *Vendor;
  Entry->Attributes = Attributes;
  Entry->Size = DataSize;
  for (UINTN Index = 0; Index < DataSize; Index++) {
    Entry->Data[Index] = static_cast<const UINT8*>(Data)[Index];
  }
  LogVariable("variable", *Entry);
  return EFI_SUCCESS;
}

} // namespace

EFI_RUNTIME_SERVICES* BuildRuntimeServices() {
  EFI_RUNTIME_SERVICES& Table = RuntimeServicesTable;
  Table.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Table.GetVariable = PlatformGetVariable;
  Table.SetVariable = SetVariable;
  return &Table;
}

// A larger variable fails with EFI_BUFFER_TOO_SMALL and leaves Data alone. A smaller one is copied
// before the sizes are compared, so Data may be changed although the result is false.
bool ReadVariable(const CHAR16* Name, const EFI_GUID& Vendor, VOID* Data, UINTN Size) {
  UINTN DataSize = Size;
  return !EFI_ERROR(PlatformGetVariable(Name, &Vendor, nullptr, &DataSize, Data)) &&
         DataSize == Size;
}

// The count lives in the slot, so a deleted variable gives 0 however often it was written before.
UINTN VariableWrites(const CHAR16* Name, const EFI_GUID& Vendor) {
  const Variable* Entry = Find(Name, Vendor);
  return Entry == nullptr ? 0 : Entry->Writes;
}
