#pragma once
// The registry: a small tree of keys holding named string values, kept in one JSON file.
//
// The file is $OST_REGISTRY_FILE when that is set, else $XDG_CONFIG_HOME/ostrel/registry.json,
// else $HOME/.config/ostrel/registry.json. It holds one object whose members are the full key
// paths ("HKEY_CLASSES_ROOT\CLSID\{...}"), each an object of its values (name -> string; the
// default value has the empty name). Key paths are matched without regard to ASCII case and
// keep the case they were created with. Every change reads, changes and replaces the whole
// file under a lock on "<file>.lock", so processes may share it.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostp {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine };

std::string registryFile();

// Creates key and every key above it that is missing, then sets value name (empty: the
// default value) to data. Returns a Win32 error number (0 on success).
uint32_t regSetString(RegistryRoot root, std::u16string_view key, std::u16string_view name,
                      std::u16string_view data);
// Reads a string value: kErrorFileNotFound when the key or the value is missing.
uint32_t regGetString(RegistryRoot root, std::u16string_view key, std::u16string_view name, std::u16string& data);
bool regKeyExists(RegistryRoot root, std::u16string_view key);
// Deletes key with everything below it: kErrorFileNotFound when the key does not exist.
uint32_t regDeleteTree(RegistryRoot root, std::u16string_view key);

}  // namespace ostp
