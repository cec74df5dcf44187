#include "agent/archive.h"

#include "agent/layout.h"
#include "common/directory.h"
#include "common/runtime_library.h"
#include "dunzip/dunzip_record.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/machine/paths.h"
#include "platform/machine/profile.h"

#include <string>

namespace Common {

const char* CompressionMessage(DWORD code) {
    switch (code) {
    case 0:
        return "Success.";
    case 2:
        return "Unexpected end of zip file.";
    case 3:
        return "Structure error in zip file.";
    case 4:
        return "Out of memory Mem1.";
    case 5:
        return "Out of memory Mem2.";
    case 9:
        return "File not found error.";
    case 11:
        return "Nothing to do.";
    case 12:
        return "Same volume for SRC and DEST not allowed for multi-volume.";
    case 25:
        return "Index out of bounds.";
    case 28:
        return "Error creating output file.";
    case 29:
        return "Error opening output file.";
    case 39:
        return "CRC error.";
    case 40:
        return "Application cancelled operation.";
    case 41:
        return "File skipped, encrypted.";
    case 42:
        return "Unknown compression method.";
    case 44:
        return "Bad or missing decrypt code.";
    case 45:
        return "Re-entry not permitted.";
    case 46:
        return "Can't unzip a volume item.";
    case 47:
        return "Bad command structure.";
    case 48:
        return "User cancelled this operation.";
    case 49:
        return "User skipped this operation.";
    case 50:
        return "Disk full.";
    // 100 and 101 equal kCompressionFailed and kDecompressionFailed; Pack raises the first with
    // this text, while the member limit raises the second with a message of its own.
    case 100:
        return "Compression fail.";
    case 101:
        return "Decompression fail.";
    default:
        return "Unknown exception.";
    }
}

CCompressionException::CCompressionException(DWORD code)
    : CStructException("COMPRESSION", code, CompressionMessage(code)) {}

CCompressionException::CCompressionException(DWORD code, CAnsiString message)
    : CStructException("COMPRESSION", code, std::move(message)) {}

} // namespace Common

namespace Rules {

using Common::CCompressionException;
using Common::CDirectory;
using Common::CRuntimeLibrary;
using Common::CStructException;
using Platform::DWORD;

namespace {

using PackFunction = int (*)(const char* source, const char* archive, const char* password);
using UnzipFunction = int (*)(void* command);

// The host path of a machine path; false when it names nothing on this machine.
[[noreturn]] void RaiseUnzipError(int code) {
    CCompressionException error(static_cast<DWORD>(code));
    error.AddContext("Dunzip.");
    throw error;
}

// Fills host only on success. On false the caller picks the error, so Unzip can report a bad zip
// path as FileNotFound and a bad destination as OpenOutputError.
bool HostPath(const CAnsiString& path, std::string& host) {
    Platform::ResolvedPath resolved;
    if (Platform::ResolvePath(path.str(), resolved) != 0)
        return false;
    host = resolved.host.string();
    return true;
}

// A library name in the given folder; the bare name for an empty folder.
CAnsiString LibraryPath(const CAnsiString& folder, const char* name) {
    return CDirectory(folder).Combine(name);
}

void Pack(const CAnsiString& file, const CAnsiString& archive, const CAnsiString& libraryFolder) {
    CRuntimeLibrary library(LibraryPath(libraryFolder, "Packkit.dll"));
    auto pack = library.GetFunctionAs<PackFunction>("comprima_arch");
    std::string fileHost, archiveHost;
    if (!HostPath(file, fileHost) || !HostPath(archive, archiveHost))
        throw CCompressionException(CCompressionException::kCompressionFailed);
    CAnsiString password = ArchivePassword();
    // This library signals failure with 0, the reverse of dunzip, where 0 is success.
    if (pack(fileHost.c_str(), archiveHost.c_str(), password.c_str()) == 0)
        throw CCompressionException(CCompressionException::kCompressionFailed);
}

} // namespace

CAnsiString ArchivePassword() {
    return CAnsiString(Platform::MachineSecret("ArchivePassword"));
}

CAnsiString Archive(const CAnsiString& source, const CAnsiString& name, const CAnsiString& extension,
                    const CAnsiString& libraryFolder, bool keep) {
    // UniqueName gets the name separately. With extension ".zip" the pattern is "%s%03d.zip", so
    // the name "log" and number 7 give "log007.zip".
    CAnsiString pattern = CAnsiString("%s%03d") + extension;
    CDirectory caps = CapsFolder();
    CAnsiString archivePath = caps.Combine(caps.UniqueName(pattern.c_str(), name, 3));

    CAnsiString toPack = source;
    if (!keep) {
        // For source C:\Data\a.txt, name "log" and extension ".txt" the working copy is
        // C:\Data\$log.txt. From here on toPack, not source, is what gets packed, deleted or
        // moved.
        toPack =
            CDirectory(CDirectory(source).FolderOfFullPath()).Combine(CAnsiString("$") + name + extension);
        if (!Platform::CopyFile(source.str(), toPack.str(), false))
            Common::RaiseSystemError(Platform::GetLastError(), "Archive", "Copying file");
    }

    try {
        caps.CreateTree();
    } catch (const CStructException&) {
        // Packing or the fallback will fail on their own if the folder is missing.
    }

    bool packed = false;
    try {
        Pack(toPack, archivePath, libraryFolder);
        // Removing the working copy counts as part of packing: a failed delete raises into the
        // handler below, and the fallback then tries to move the copy away.
        if (!keep && !Platform::DeleteFile(toPack.str()))
            Common::RaiseSystemError(Platform::GetLastError(), "Archive", "Deleting file");
        packed = true;
    } catch (...) {
        packed = false;
    }
    if (packed)
        return archivePath;

    // Deliver the file unpacked rather than lose it.
    CAnsiString fallbackPath = caps.Combine(caps.UniqueName(pattern.c_str(), CAnsiString("$") + name, 3));
    // With keep, toPack is the source itself and must stay, so it is copied. Otherwise it is the
    // working copy, and a successful move leaves nothing beside the source.
    if (keep)
        Platform::CopyFile(toPack.str(), fallbackPath.str(), false);
    else
        Platform::MoveFileEx(toPack.str(), fallbackPath.str(),
                             Platform::MOVEFILE_REPLACE_EXISTING | Platform::MOVEFILE_COPY_ALLOWED);
    return fallbackPath;
}

void Unzip(const CAnsiString& zip, const CAnsiString& destination, const CAnsiString& libraryFolder,
           std::uint32_t maxMembers) {
    std::string zipHost, destinationHost;
    if (!HostPath(zip, zipHost))
        RaiseUnzipError(Dunzip::FileNotFound);
    if (!HostPath(destination, destinationHost))
        RaiseUnzipError(Dunzip::OpenOutputError);
    UnzipHostPaths(zipHost, destinationHost, libraryFolder, maxMembers);
}

void UnzipHostPaths(const std::string& zip, const std::string& destination, const CAnsiString& libraryFolder,
                    std::uint32_t maxMembers, UnzipProgress* progress) {
    UnzipProgress ignored;
    UnzipProgress& where = progress != nullptr ? *progress : ignored;
    where = UnzipProgress{};
    CRuntimeLibrary library(LibraryPath(libraryFolder, "Dunzip32.dll"));
    auto dunzip = library.GetFunctionAs<UnzipFunction>("dunzip");

    unsigned char record[Dunzip::RecordSize];
    Dunzip::FillRecord(record, Dunzip::CommandCount, -1, zip.c_str(), destination.c_str());
    // Reads the record at the moment of each call, so one lambda serves the count and later every
    // extraction, once command and index have been changed.
    auto call = [&] {
        if (int result = dunzip(record); result != 0)
            RaiseUnzipError(result);
    };
    call();
    Dunzip::SetCommand(record, Dunzip::CommandExtract);
    where.count = Dunzip::GetCount(record);
    where.index = where.count;
    // Checked between counting and the first extraction, so a refused archive writes no member.
    // With maxMembers 100, an archive of 100 passes and one of 101 is refused.
    if (maxMembers != 0 && where.count > maxMembers) {
        CCompressionException error(
            CCompressionException::kDecompressionFailed,
            CAnsiString::Formatted("The archive holds %u members, more than the %u allowed.", where.count,
                                   maxMembers));
        error.AddContext("Dunzip.");
        throw error;
    }
    // The progress field itself is the loop counter, so it outlives the exception: if the third of
    // five members fails, the caller sees count 5 and index 2. After a full run index equals
    // count.
    for (where.index = 0; where.index < where.count; ++where.index) {
        Dunzip::SetIndex(record, static_cast<std::int32_t>(where.index));
        call();
    }
}

} // namespace Rules
