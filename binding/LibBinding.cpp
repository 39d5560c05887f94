/*
 * Loads one shared library by its full path and fills its entry table through each slot's Assign
 * function. BindLib records the name mode, loads through LoadLib, then ResolveTable walks entries_
 * in order and asks GetEntry for each address. The first missing export throws, and BindLib turns
 * that into errorText_ and a false return, so bound_ is set only after every entry resolved.
 * UnloadLib frees the module and writes null into every slot, so the next BindLib loads and
 * resolves again.
 */
#include "LibBinding.h"

#include <filesystem>

#include "platform/Exception.h"
#include "platform/Format.h"

// By its full path, so that neither the current folder nor the search path
// takes part: both are the process's, and other threads may be resolving
// relative file names meanwhile.
TModuleHandle LoadLibraryFrom(const std::string& folder, const std::string& fileName) {
  if (folder.empty()) return LoadModule(fileName);
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(folder, error) / fileName;
  // When absolute() fails, the folder is joined as given, so the load is still tried, from a path
  // that may then be relative.
  return LoadModule(error ? (std::filesystem::path(folder) / fileName).string() : full.string());
}

TLibBinding::TLibBinding(std::string versionedFileName, std::string plainFileName,
                         std::vector<TEntrySlot> entries)
    : versionedFileName_(std::move(versionedFileName)),
      plainFileName_(std::move(plainFileName)),
      entries_(std::move(entries)) {}

std::string TLibBinding::LibFileName() const {
  return versioned_ ? versionedFileName_ : plainFileName_;
}

bool TLibBinding::LoadLib(const std::string& folder) {
  // A module already loaded is kept, even when a later call passes another folder or another name
  // mode.
  if (module_) return true;
  const std::string fileName = LibFileName();
  module_ = LoadLibraryFrom(folder, fileName);
  if (module_) return true;
  errorText_ = Format("Load libraray %s error: %s", {fileName, LastModuleError()});
  return false;
}

void TLibBinding::GetEntry(const char* name, void*& entry) {
  if (!module_) return;
  entry = GetModuleEntry(module_, name);
  if (!entry)
    throw Exception(
        Format("Load function %s@%s error: %s", {name, LibFileName(), LastModuleError()}));
}

void TLibBinding::ResolveTable() {
  for (const TEntrySlot& slot : entries_) {
    void* address = nullptr;
    GetEntry(slot.Name, address);
    slot.Assign(address);
  }
}

bool TLibBinding::BindLib(std::string& error, const std::string& folder, bool versioned,
                          bool /*doRegister*/) {
  versioned_ = versioned;
  bool ok = LoadLib(folder);
  // A table already bound is not resolved again; a repeated BindLib only reports success.
  if (ok && !bound_) {
    try {
      ResolveTable();
      bound_ = true;
    } catch (const Exception& e) {
      errorText_ = e.what();
      ok = false;
    }
  }
  // The caller's string is only written on failure; on success it keeps what it held.
  if (!ok) error = errorText_;
  return ok;
}

void TLibBinding::UnloadLib() {
  if (!module_) return;
  FreeModule(module_);
  module_ = nullptr;
  // bound_ is cleared with the handle so that a later BindLib resolves the table against the newly
  // loaded module.
  bound_ = false;
  // No address of the released module may stay callable.
  for (const TEntrySlot& slot : entries_) slot.Assign(nullptr);
}
