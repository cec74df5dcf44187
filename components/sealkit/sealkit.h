// The settings cipher library (loaded as "Sealkit.dll"): a deterministic keyed
// permutation of a text, written as upper-case hexadecimal.
//
// _EncryptDB_C writes 2 * strlen(input) hexadecimal digits and a NUL into
// `output`, which must hold 2 * strlen(input) + 1 bytes. _DecryptDB_C takes such
// a text and writes the strlen(input) / 2 bytes of the plain text and a NUL into
// `output`, which must hold strlen(input) / 2 + 1 bytes.
//
// Both return 0 on success. On failure they write an empty text (when `output`
// is not null) and return one of the codes below. The key is the CipherKey of
// [Secrets] in secrets.ini of the machine root ($MORVIK_ROOT, else
// /var/lib/morvik), 64 hexadecimal digits. While a key is in use the file is
// looked at once a second (a changed file, or a change of $MORVIK_ROOT, is taken
// up then); while there is none, at every call. _ReloadKey_C reads the file at
// once and returns 0 when it holds a key, else SEALKIT_NO_KEY.
//
// _EncryptDBv1_C and _DecryptDBv1_C are the same by version 1 of the
// permutation, whose cost grows with the square of the text's length: the
// reader of the stores saved with it (layout mark "720"), which the engine
// re-ciphers once, and the writer of such stores for their tests. The two
// versions agree on every text of at most 64 bytes.
#pragma once

enum SealkitResult {
    SEALKIT_OK = 0,
    SEALKIT_NO_KEY = 1,       // no secrets.ini, no CipherKey, or not 64 hexadecimal digits
    SEALKIT_BAD_INPUT = 2,    // a null pointer, or a text that is not a ciphered form
    SEALKIT_CRYPTO_ERROR = 3, // the cryptographic library failed
};

extern "C" {
typedef int (*SealkitFunction)(const char* input, char* output);

int _EncryptDB_C(const char* input, char* output);
int _DecryptDB_C(const char* input, char* output);
int _EncryptDBv1_C(const char* input, char* output);
int _DecryptDBv1_C(const char* input, char* output);
int _ReloadKey_C();
}
