// The agent's products: their ids, codes and window classes, which of them are
// installed on this machine, and the machine's identifiers (agent id and machine
// GUID).
#pragma once

#include "common/strings.h"
#include "platform/base/types.h"

namespace Rules {

using Common::CAnsiString;
using Platform::DWORD;

// Product ids. A product's bit in the installed-products mask is 1 << id.
enum ProductId : DWORD {
    kProductQolt = 0,
    kProductInv = 1,
    kProductVexn = 2,
    kProductRules = 3, // this module
    kProductBrix = 5,
    kProductTolq = 9,
    kProductDiag = 10,
    kProductHandheld = 11,
    kProductZedra = 19,
    kProductKwilt = 20,
    kProductAnyCode = 28, // "*" in the Product list
    kProductFarhost = 30, // also: a remote-control installation
    kProductAgentCore = 31,
    kProductCentral = 32, // the console connector
    kProductUser = 33,
    kProductVexnSetup = 34,
    kProductSavq = 35,
    kProductDorpel = 36,
    kProductMirto = 37,
};

// The codes that the Product list of DIDazu.ini and the queue files use where the
// table leaves them to this module.
inline constexpr const char* kRulesCode = "RULES";                  // product 3
inline constexpr const char* kDiagCode = "DIAG";                    // product 10
inline constexpr const char* kHandheldCode = "HAND";                // product 11
inline constexpr const char* kInvCodes[] = {"INV", "INVX", "INVY"}; // product 1 and its two aliases

// The product's code: a fixed text, for product 1 the INV suite name when set
// (else "INV"), for any id without a code (30 included) the id in decimal.
CAnsiString ProductCode(DWORD id);
// The class of the product's main window; empty for products without a window.
CAnsiString ProductWindowClass(DWORD id);

// The installed-products mask: the setup value "Products" (its first four bytes,
// little-endian), else computed from the Product list of ExeFolder\DIDazu.ini.
DWORD GetInstalledProducts();

// "Suite" of HKLM\Software\Morvik\INV; empty when it cannot be read.
CAnsiString GetInvSuite();

// "Id" of HKLM\Software\Morvik\Agent; the computer name when that cannot be read;
// "LOCAL" when the result is empty.
CAnsiString GetAgentId();

// The machine GUID: the default value of HKCR\Morvik.Agent.INV\GUID, made and
// stored on first use. A braced identifier with two more groups of eight
// hexadecimal digits (56 characters). Empty when the registry fails throughout.
CAnsiString GetMachineGuid();

// The head of every audit file: "[GUID]\nWORKSTATION=<GUID or N/A>\n\n", upper case.
CAnsiString GuidHeaderText();

} // namespace Rules
