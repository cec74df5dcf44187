// The installation layout: where the agent lives on this machine. The setup
// registry key (HKLM\Software\Morvik\Setup) and the agent settings file
// DIDazu.ini name the agent's data folder ("Path") and its own folder ("Logs");
// from them come the process-wide folders and files that the whole module uses.
// Every path here is a Windows path of this machine.
//
// The Windows folder, the executable's folder and DIDazu.ini are known from the
// first use on; the agent folder starts as the relative name "Agent" and, with
// the data folder and the derived paths, is set when the engine starts
// (InitAgentFolder, InitBaseFolder, DeriveFolders, in this order). Every
// accessor returns a copy and may be called from any thread.
#pragma once

#include "common/directory.h"
#include "common/registry.h"
#include "common/strings.h"

#include <string>
#include <vector>

namespace Rules {

using Common::CAnsiString;
using Common::CDirectory;

// The setup key below HKEY_LOCAL_MACHINE and the agent settings file's name and section.
inline constexpr const char* kSetupKey = "Software\\Morvik\\Setup";
inline constexpr const char* kAgentSettingsName = "DIDazu.ini";
inline constexpr const char* kSuiteSection = "SUITE";

CDirectory WindowsFolder();      // the Windows folder (folder id 36)
CDirectory ExeFolder();          // the running executable's folder (folder id 257)
CAnsiString AgentSettingsFile(); // WindowsFolder\DIDazu.ini
CDirectory AgentFolder();        // from "Logs"; the log and the user file live here
CDirectory BaseFolder();         // from "Path"; the agent's data
CDirectory ProfilesFolder();     // BaseFolder\Profiles
CDirectory AuditFolder();        // BaseFolder\Audit
CAnsiString TaskFile();          // BaseFolder\Task.ini
CDirectory TempFolder();         // AgentFolder\Temp
CDirectory RulesFolder();        // TempFolder\Rules
CDirectory CapsFolder();         // TempFolder\Caps
CAnsiString RulesFile();         // RulesFolder\Rules.rls
CAnsiString PoliciesFile();      // RulesFolder\Policies.rls
CAnsiString UserFile();          // AgentFolder\User.ini

// Fills the record with the value of the setup key; any failure (no key, no
// value) leaves it empty (type 0, size 0, no data).
void ReadSetupValue(const char* name, Common::CRegistryValue& value);

// The first non-empty of: the setup value when it is a REG_SZ; the key of section
// SUITE in WindowsFolder\DIDazu.ini; the same in ExeFolder\DIDazu.ini. Never raises.
CAnsiString GetInstallValue(const char* name);

// BaseFolder: "Path" (else the executable's folder) with its folder token expanded.
CDirectory InitBaseFolder();

// AgentFolder: "Logs" with its folder token expanded; ExeFolder\Agent when "Logs"
// is empty or "Agent" (any case). The folder is created (each new level hidden).
// It is the agent's alone: no other user of the machine gets any access to it
// (RepairInstallation takes away what an earlier version granted). Raises
// "Directory:" / "Creating directory." when it cannot be created; the path stays
// set then.
CDirectory InitAgentFolder();

// Sets the derived paths from BaseFolder and AgentFolder, and hands the rules
// folder and the task file to the foundation. Creates nothing.
void DeriveFolders();

// Makes the machine root the agent's own again (Platform::RepairMachineRoot),
// the agent folder and the data folder owner-only throughout, DIDazu.ini and the
// program closer C:\WINDOWS\Haltapp.exe root's and writable by root alone; after
// DeriveFolders. One line per thing changed ("<host path>: <what was done>"),
// none when all was right.
std::vector<std::string> RepairInstallation();

// Forgets every path and reads the first-use ones again, from the machine root
// as it is now. For tests that lay out a new machine root; the running system's
// folders never change.
void ReloadInstallationLayout();

} // namespace Rules
