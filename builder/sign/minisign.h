// Detached signatures in minisign's format: Ed25519 key pairs, the secret
// key sealed with a password through scrypt (or left open), and signatures
// over the BLAKE2b-512 of a file with a trusted comment that a second
// signature covers. `minisign -V` checks what this writes, and this checks
// what minisign writes. No terminal here: passwords come in as bytes.
//
// Format notes. Each file is text: a line "untrusted comment: TEXT", then
// one line of base64 (standard alphabet, padded):
//   public key  "Ed" keyId[8] publicKey[32]
//   secret key  "Ed" kdf[2] "B2" salt[32] opslimit[8] memlimit[8] sealed[104]
//               kdf "Sc" (scrypt) or two NULs (no password); the limits are
//               little-endian; sealed is keyId[8] secretKey[64] checksum[32],
//               XORed with 104 bytes of scrypt(password, salt) when kdf is
//               "Sc"; checksum = BLAKE2b-256("Ed" keyId secretKey)
//   signature   "ED" keyId[8] signature[64], the signature made over the
//               BLAKE2b-512 of the file ("Ed": over the file itself, the
//               older form), then "trusted comment: TEXT" and the base64 of
//               the global signature, made over signature[64] and TEXT.
// The secret key is libsodium's 64 bytes: the seed, then the public key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sign {

constexpr size_t KEY_ID_BYTES = 8;
constexpr size_t PUBLIC_KEY_BYTES = 32;
constexpr size_t SECRET_KEY_BYTES = 64;
constexpr size_t SIGNATURE_BYTES = 64;
constexpr size_t CHECKSUM_BYTES = 32;
constexpr size_t SALT_BYTES = 32;
constexpr size_t PREHASH_BYTES = 64;
constexpr size_t SEALED_BYTES = KEY_ID_BYTES + SECRET_KEY_BYTES + CHECKSUM_BYTES;  // 104
// The longest comments and password minisign takes; longer ones are refused.
constexpr size_t UNTRUSTED_COMMENT_MAX = 1024;
constexpr size_t TRUSTED_COMMENT_MAX = 8192;
constexpr size_t PASSWORD_MAX = 1024;
// What a key's scrypt may cost: minisign seals every key with libsodium's
// "sensitive" limits (1 GiB of memory, a few seconds), the most a key file
// may ask for here, so that a key file cannot make us take more memory.
constexpr uint64_t KDF_OPSLIMIT_DEFAULT = 33554432;
constexpr uint64_t KDF_MEMLIMIT_DEFAULT = 1073741824;
constexpr uint64_t KDF_OPSLIMIT_MAX = KDF_OPSLIMIT_DEFAULT;
constexpr uint64_t KDF_MEMLIMIT_MAX = KDF_MEMLIMIT_DEFAULT;

// libsodium must be started once before any of the below; false when it
// cannot be (no source of randomness).
bool crypto_start();

// Bytes that hold a secret: in memory of libsodium's that is locked out of
// swap, wiped when freed. Fixed size; move-only.
class SecretBytes {
 public:
  explicit SecretBytes(size_t size = 0);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  uint8_t* data() { return bytes; }
  const uint8_t* data() const { return bytes; }
  size_t size() const { return length; }
  // Shortens the content (the bytes past it are wiped), never lengthens it.
  void shorten(size_t n);

 private:
  uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

struct PublicKey {
  uint8_t keyId[KEY_ID_BYTES];
  uint8_t key[PUBLIC_KEY_BYTES];
};

// A secret key in the clear: the key id, then libsodium's secret key.
struct SecretKey {
  SecretBytes bytes{KEY_ID_BYTES + SECRET_KEY_BYTES};
  const uint8_t* keyId() const { return bytes.data(); }
  const uint8_t* key() const { return bytes.data() + KEY_ID_BYTES; }
};

// A secret key file as it stands, still sealed (in the clear when it has
// no password: wiped when it goes).
struct SealedKey {
  SealedKey() = default;
  ~SealedKey();
  SealedKey(const SealedKey&) = delete;
  SealedKey& operator=(const SealedKey&) = delete;
  bool hasPassword = false;
  uint8_t salt[SALT_BYTES];
  uint64_t opslimit = 0, memlimit = 0;
  uint8_t sealed[SEALED_BYTES];
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the older "Ed"
  uint8_t keyId[KEY_ID_BYTES];
  uint8_t signature[SIGNATURE_BYTES];
  std::string untrustedComment;
  std::string trustedComment;
  uint8_t globalSignature[SIGNATURE_BYTES];
};

// The key id as minisign shows it: the 8 bytes as one little-endian number
// in 16 upper-case hex digits.
std::string key_id_text(const uint8_t keyId[KEY_ID_BYTES]);

// A new key pair with a random key id.
bool key_pair_make(PublicKey* pub, SecretKey* secret, std::string* error);
// The public key that belongs to a secret key.
PublicKey public_key_of(const SecretKey& secret);

// Parsing: false with the reason for anything malformed; nothing is taken
// on trust, every length is checked.
bool public_key_parse(const std::string& text, PublicKey* key, std::string* error);
bool sealed_key_parse(const uint8_t* text, size_t size, SealedKey* key, std::string* error);
bool signature_parse(const std::string& text, Signature* sig, std::string* error);

std::string public_key_format(const PublicKey& key);
std::string signature_format(const Signature& sig);
// The secret key file; without a password (nullptr) the key is stored in
// the clear, as `minisign -G -W` does. opslimit and memlimit are scrypt's.
SecretBytes secret_key_format(const SecretKey& secret, const SecretBytes* password, uint64_t opslimit,
                              uint64_t memlimit, std::string* error);

// Opens a sealed key with its password (ignored when the key has none).
// A wrong password is told by the checksum.
bool sealed_key_open(const SealedKey& sealed, const SecretBytes& password, SecretKey* secret, std::string* error);

// The BLAKE2b-512 of a file's bytes, read in one pass.
bool file_prehash(const std::string& path, uint8_t hash[PREHASH_BYTES], std::string* error);

// Signs a file's prehash with a trusted comment (one line).
bool signature_make(const SecretKey& secret, const uint8_t hash[PREHASH_BYTES], const std::string& trustedComment,
                    const std::string& untrustedComment, Signature* sig, std::string* error);

// Checks sig over the file at path with key: the key id, the signature over
// the file (its prehash, or the whole file for the older form), and the
// global signature over the trusted comment. True only when all hold.
bool signature_check(const PublicKey& key, const Signature& sig, const std::string& path, std::string* error);

}  // namespace sign
