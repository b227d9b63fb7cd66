// minisign's formats over libsodium: keys, sealing a secret key with
// scrypt, signing a file's BLAKE2b-512 and checking a signature.
#include "builder/sign/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace sign {

namespace {

constexpr char ALG_KEY[2] = {'E', 'd'};       // the keys' algorithm, and the older signatures'
constexpr char ALG_PREHASHED[2] = {'E', 'D'};  // signatures over the BLAKE2b-512 of the file
// Bytes 2 and 3 of a secret key file tell whether the part from SEALED_OFFSET on is sealed with
// scrypt's output or stands in the clear.
constexpr char KDF_SCRYPT[2] = {'S', 'c'};
constexpr char KDF_NONE[2] = {0, 0};
// Bytes 4 and 5 of a secret key file: the kind of checksum that key_checksum makes.
constexpr char CHECKSUM_BLAKE2B[2] = {'B', '2'};
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// The sizes of the base64 lines once decoded. A public key is 2 bytes of algorithm, 8 of key id
// and 32 of key, 42 in all.
constexpr size_t PUBLIC_KEY_FILE_BYTES = 2 + KEY_ID_BYTES + PUBLIC_KEY_BYTES;                    // 42
// Three tags of 2 bytes, the salt of 32, two limits of 8 bytes each and the sealed part of 104: 6
// + 32 + 16 + 104 = 158.
constexpr size_t SECRET_KEY_FILE_BYTES = 2 + 2 + 2 + SALT_BYTES + 8 + 8 + SEALED_BYTES;          // 158
constexpr size_t SIGNATURE_LINE_BYTES = 2 + KEY_ID_BYTES + SIGNATURE_BYTES;                      // 74
// 158 - 104 = 54: the tags, salt and limits before this offset stay readable, since they are
// needed to open the rest.
constexpr size_t SEALED_OFFSET = SECRET_KEY_FILE_BYTES - SEALED_BYTES;
static_assert(SEALED_BYTES == 104 && SECRET_KEY_FILE_BYTES == 158, "minisign's secret key layout");
// Key id, secret key and checksum, 8 + 64 + 32 = 104, lie next to each other; the copies and the
// XOR below treat them as one run of bytes.
static_assert(KEY_ID_BYTES + SECRET_KEY_BYTES + CHECKSUM_BYTES == SEALED_BYTES, "the sealed part");
// libsodium writes its own sizes into arrays dimensioned with these constants, so a mismatch must
// stop the build and not overrun a buffer at run time.
static_assert(SECRET_KEY_BYTES == crypto_sign_SECRETKEYBYTES && PUBLIC_KEY_BYTES == crypto_sign_PUBLICKEYBYTES &&
                  SIGNATURE_BYTES == crypto_sign_BYTES,
              "libsodium's Ed25519 sizes");
static_assert(SALT_BYTES == crypto_pwhash_scryptsalsa208sha256_SALTBYTES, "scrypt's salt");

// Lowest byte first, made by shifts so that the file comes out the same on a machine of either
// byte order: 0x0102 is stored as 02 01 and six zeros.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Builds its result in an ordinary string, so it is for public data only; secret_key_format
// encodes into SecretBytes itself. 42 bytes become 56 characters, for which ENCODED_LEN gives 57
// with the NUL.
std::string base64(const uint8_t* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the NUL
  return out;
}

// Decodes one line of padded base64 that must hold exactly size bytes.
bool unbase64(std::string_view text, uint8_t* out, size_t size) {
  size_t got = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a blank inside the line ends the decoding. More than
  // size bytes make the call fail.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Because end is asked for, libsodium does not treat leftover text as an error, so it is checked
  // here, together with a result that is too short.
  return got == size && end == text.data() + text.size();
}

// The lines of a key or signature file: LF ends a line (a CR before it is
// dropped); the last line may lack its LF. After the lines a file holds,
// only empty lines may follow.
bool split_lines(std::string_view text, size_t count, std::string_view* lines, std::string* error,
                 const char* what) {
  // at is the start of the next unread line. "a" LF "b" holds two lines, but "a" LF alone leaves
  // at on the end of the text after the first, and a second one is reported as missing.
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    if (at >= text.size()) {
      *error = std::string(what) + " is cut short: " + std::to_string(count) + " lines expected, " +
               std::to_string(i) + " found";
      return false;
    }
    size_t nl = text.find('\n', at);
    size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(at, stop - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The lines are views into text and are valid only as long as the caller keeps it.
    lines[i] = line;
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  for (; at < text.size(); at++)
    if (text[at] != '\n' && text[at] != '\r') {
      *error = std::string(what) + " has more than its " + std::to_string(count) + " lines";
      return false;
    }
  return true;
}

// Checks the prefix and hands out what follows it; max counts the comment without the prefix.
// Callers that only need the form checked pass a null comment.
bool comment_line(std::string_view line, std::string_view prefix, size_t max, std::string* comment,
                  std::string* error, const char* what) {
  // A line shorter than the prefix gives a shorter substr, which compares unequal, so it needs no
  // check of its own.
  if (line.substr(0, prefix.size()) != prefix) {
    *error = std::string(what) + ": a line \"" + std::string(prefix) + "...\" expected";
    return false;
  }
  line.remove_prefix(prefix.size());
  if (line.size() > max) {
    *error = std::string(what) + ": the comment is longer than " + std::to_string(max) + " bytes";
    return false;
  }
  if (comment) comment->assign(line);
  return true;
}

// BLAKE2b-256 of "Ed", the key id and the secret key: the sealed key's check.
void key_checksum(const uint8_t* keyIdAndKey, uint8_t out[CHECKSUM_BYTES]) {
  // keyIdAndKey must point at the key id with the secret key directly behind it, 72 bytes, as
  // SecretKey and the sealed part both hold them.
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, CHECKSUM_BYTES);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(ALG_KEY), 2);
  crypto_generichash_update(&st, keyIdAndKey, KEY_ID_BYTES + SECRET_KEY_BYTES);
  crypto_generichash_final(&st, out, CHECKSUM_BYTES);
  // The state has taken in the secret key, so it is wiped like the key itself.
  sodium_memzero(&st, sizeof st);
}

// scrypt's 104 bytes that seal a key.
bool seal_stream(const SecretBytes& password, const uint8_t salt[SALT_BYTES], uint64_t opslimit, uint64_t memlimit,
                 SecretBytes* stream, std::string* error) {
  // The same password, salt and limits give the same bytes again, so one XOR with them seals a key
  // and a second one opens it. stream must hold SEALED_BYTES.
  if (crypto_pwhash_scryptsalsa208sha256(stream->data(), SEALED_BYTES, reinterpret_cast<const char*>(password.data()),
                                         password.size(), salt, opslimit, size_t(memlimit)) != 0) {
    *error = "cannot derive the key from the password (scrypt needs " + std::to_string(memlimit >> 20) +
             " MiB of memory)";
    return false;
  }
  return true;
}

// Appends the rest of the file to out; on false errno still holds the cause for the caller's
// message.
bool read_fd_all(int fd, std::vector<uint8_t>* out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->insert(out->end(), buf, buf + n);
  }
}

}  // namespace

// Must come before the other libsodium calls. sodium_init gives 1 when it has already run, so
// calling this more than once is fine.
bool crypto_start() { return sodium_init() >= 0; }

// sodium_malloc places the bytes between guard pages and tries to keep them out of swap, but does
// not zero them, so that is done here. secret_key_format relies on the zeros for the fields it
// leaves out. Size 0 allocates nothing.
SecretBytes::SecretBytes(size_t size) : length(size), capacity(size) {
  if (size == 0) return;
  bytes = static_cast<uint8_t*>(sodium_malloc(size));
  if (!bytes) throw std::bad_alloc();
  sodium_memzero(bytes, size);
}
SecretBytes::~SecretBytes() {
  if (bytes) sodium_free(bytes);  // wipes
}
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes(other.bytes), length(other.length), capacity(other.capacity) {
  // The source gives up the memory, so that it is freed once, by its new owner.
  other.bytes = nullptr;
  other.length = other.capacity = 0;
}
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check a move onto itself would free the bytes it is about to keep.
  if (this != &other) {
    // sodium_free wipes the old content too, so assigning over a secret leaves no trace of it.
    if (bytes) sodium_free(bytes);
    bytes = other.bytes;
    length = other.length;
    capacity = other.capacity;
    other.bytes = nullptr;
    other.length = other.capacity = 0;
  }
  return *this;
}
// Only ever makes the length smaller; a larger n changes nothing. The memory stays as allocated
// and the cut part is wiped at once.
void SecretBytes::shorten(size_t n) {
  if (n >= length) return;
  sodium_memzero(bytes + n, length - n);
  length = n;
}

// For a key without a password these bytes are the secret key in the clear, so they must not
// outlive the object.
SealedKey::~SealedKey() { sodium_memzero(sealed, sizeof sealed); }

std::string key_id_text(const uint8_t keyId[KEY_ID_BYTES]) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  // From the last byte to the first, as the id is read as a little-endian number: bytes 01 02 and
  // six zeros print as 0000000000000201.
  for (size_t i = KEY_ID_BYTES; i-- > 0;) {
    s += hex[keyId[i] >> 4];
    s += hex[keyId[i] & 15];
  }
  return s;
}

// Fills secret->bytes with a random key id and, right behind it, libsodium's 64-byte secret key.
// The id is not derived from the key; it only tells which key a signature names.
bool key_pair_make(PublicKey* pub, SecretKey* secret, std::string* error) {
  uint8_t* s = secret->bytes.data();
  randombytes_buf(s, KEY_ID_BYTES);
  if (crypto_sign_keypair(pub->key, s + KEY_ID_BYTES) != 0) {
    *error = "cannot make a key pair";
    return false;
  }
  std::memcpy(pub->keyId, s, KEY_ID_BYTES);
  return true;
}

PublicKey public_key_of(const SecretKey& secret) {
  PublicKey pub;
  std::memcpy(pub.keyId, secret.keyId(), KEY_ID_BYTES);
  // libsodium's secret key carries the public key as its second half, so this only copies it out.
  crypto_sign_ed25519_sk_to_pk(pub.key, secret.key());
  return pub;
}

// Takes the comment line and the base64 line apart; key is written only after every check has
// passed, so a false return leaves it as it was.
bool public_key_parse(const std::string& text, PublicKey* key, std::string* error) {
  std::string_view lines[2];
  if (!split_lines(text, 2, lines, error, "the public key") ||
      !comment_line(lines[0], UNTRUSTED_PREFIX, UNTRUSTED_COMMENT_MAX, nullptr, error, "the public key"))
    return false;
  uint8_t raw[PUBLIC_KEY_FILE_BYTES];
  if (!unbase64(lines[1], raw, sizeof raw)) {
    *error = "the public key is no base64 of " + std::to_string(sizeof raw) + " bytes";
    return false;
  }
  if (std::memcmp(raw, ALG_KEY, 2) != 0) {
    *error = "the public key is not an Ed25519 key of minisign's";
    return false;
  }
  // The id stands at offset 2 and the key at offset 10, as public_key_format writes them.
  std::memcpy(key->keyId, raw + 2, KEY_ID_BYTES);
  std::memcpy(key->key, raw + 2 + KEY_ID_BYTES, PUBLIC_KEY_BYTES);
  return true;
}

// The counterpart of public_key_parse. The key id in the comment is for the reader only; the
// parser takes the id from the base64 line.
std::string public_key_format(const PublicKey& key) {
  uint8_t raw[PUBLIC_KEY_FILE_BYTES];
  std::memcpy(raw, ALG_KEY, 2);
  std::memcpy(raw + 2, key.keyId, KEY_ID_BYTES);
  std::memcpy(raw + 2 + KEY_ID_BYTES, key.key, PUBLIC_KEY_BYTES);
  return std::string(UNTRUSTED_PREFIX) + "minisign public key " + key_id_text(key.keyId) + "\n" +
         base64(raw, sizeof raw) + "\n";
}

// Takes bytes and not a string, so that the text of a key without a password stays in the caller's
// SecretBytes. Fields are filled in as the checks go on, so after false key may be partly set and
// must not be used.
bool sealed_key_parse(const uint8_t* text, size_t size, SealedKey* key, std::string* error) {
  std::string_view lines[2];
  std::string_view all(reinterpret_cast<const char*>(text), size);
  if (!split_lines(all, 2, lines, error, "the secret key") ||
      !comment_line(lines[0], UNTRUSTED_PREFIX, UNTRUSTED_COMMENT_MAX, nullptr, error, "the secret key"))
    return false;
  SecretBytes raw(SECRET_KEY_FILE_BYTES);
  if (!unbase64(lines[1], raw.data(), raw.size())) {
    *error = "the secret key is no base64 of " + std::to_string(SECRET_KEY_FILE_BYTES) + " bytes";
    return false;
  }
  // Offsets in the decoded line: algorithm 0, sealing 2, checksum kind 4, salt 6, opslimit 38,
  // memlimit 46, sealed part 54.
  const uint8_t* r = raw.data();
  if (std::memcmp(r, ALG_KEY, 2) != 0) {
    *error = "the secret key is not an Ed25519 key of minisign's";
    return false;
  }
  if (std::memcmp(r + 2, KDF_SCRYPT, 2) == 0) key->hasPassword = true;
  else if (std::memcmp(r + 2, KDF_NONE, 2) == 0) key->hasPassword = false;
  else {
    *error = "the secret key is sealed in an unknown way";
    return false;
  }
  if (std::memcmp(r + 4, CHECKSUM_BLAKE2B, 2) != 0) {
    *error = "the secret key has an unknown checksum";
    return false;
  }
  std::memcpy(key->salt, r + 6, SALT_BYTES);
  key->opslimit = get_le64(r + 6 + SALT_BYTES);
  key->memlimit = get_le64(r + 6 + SALT_BYTES + 8);
  // The limits come from the file, so they are bounded before scrypt is run with them; otherwise a
  // damaged key could ask for endless work or memory. Without a password scrypt is not run and the
  // two values do not matter.
  if (key->hasPassword &&
      (key->opslimit < crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN || key->opslimit > KDF_OPSLIMIT_MAX ||
       key->memlimit < crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN || key->memlimit > KDF_MEMLIMIT_MAX)) {
    *error = "the secret key asks scrypt for " + std::to_string(key->opslimit) + " operations and " +
             std::to_string(key->memlimit) + " bytes of memory; at most " + std::to_string(KDF_OPSLIMIT_MAX) +
             " and " + std::to_string(KDF_MEMLIMIT_MAX) + " are taken";
    return false;
  }
  std::memcpy(key->sealed, r + SEALED_OFFSET, SEALED_BYTES);
  return true;
}

// Works on a copy: takes off scrypt's bytes if there is a password, compares the checksum, then
// checks that the key's halves belong together. secret is written only at the end, when both
// checks have passed.
bool sealed_key_open(const SealedKey& sealed, const SecretBytes& password, SecretKey* secret, std::string* error) {
  SecretBytes plain(SEALED_BYTES);
  std::memcpy(plain.data(), sealed.sealed, SEALED_BYTES);
  if (sealed.hasPassword) {
    SecretBytes stream(SEALED_BYTES);
    if (!seal_stream(password, sealed.salt, sealed.opslimit, sealed.memlimit, &stream, error)) return false;
    // The XOR also uncovers the stored checksum. A wrong password gives other bytes for key and
    // checksum alike, which is how it is noticed.
    for (size_t i = 0; i < SEALED_BYTES; i++) plain.data()[i] ^= stream.data()[i];
  }
  uint8_t want[CHECKSUM_BYTES], zero[CHECKSUM_BYTES] = {};
  key_checksum(plain.data(), want);
  // The checksum follows the 8 bytes of key id and 64 of key, at offset 72.
  const uint8_t* stored = plain.data() + KEY_ID_BYTES + SECRET_KEY_BYTES;
  // A key without a password may carry no checksum (minisign -W writes
  // none); its public half is checked below instead.
  bool checksumOk = sodium_memcmp(stored, want, CHECKSUM_BYTES) == 0 ||
                    (!sealed.hasPassword && sodium_memcmp(stored, zero, CHECKSUM_BYTES) == 0);
  sodium_memzero(want, sizeof want);
  if (!checksumOk) {
    *error = sealed.hasPassword ? "wrong password for the secret key (or the key is damaged)"
                                : "the secret key is damaged (its checksum is wrong)";
    return false;
  }
  // The secret key holds its public key after the seed: both must agree.
  uint8_t pk[PUBLIC_KEY_BYTES];
  SecretBytes again(SECRET_KEY_BYTES);
  // Reads only the first 32 bytes of the key, its seed, and derives both halves from them again,
  // so the comparison shows whether the stored public half fits.
  crypto_sign_seed_keypair(pk, again.data(), plain.data() + KEY_ID_BYTES);
  if (sodium_memcmp(again.data(), plain.data() + KEY_ID_BYTES, SECRET_KEY_BYTES) != 0) {
    *error = "the secret key is damaged (its two halves disagree)";
    return false;
  }
  std::memcpy(secret->bytes.data(), plain.data(), KEY_ID_BYTES + SECRET_KEY_BYTES);
  return true;
}

// The counterpart of sealed_key_parse and sealed_key_open. The decoded key, the scrypt output and
// the finished text are all held in SecretBytes, since without a password even the text reveals
// the key.
SecretBytes secret_key_format(const SecretKey& secret, const SecretBytes* password, uint64_t opslimit,
                              uint64_t memlimit, std::string* error) {
  SecretBytes raw(SECRET_KEY_FILE_BYTES);
  uint8_t* r = raw.data();
  std::memcpy(r, ALG_KEY, 2);
  std::memcpy(r + 2, password ? KDF_SCRYPT : KDF_NONE, 2);
  std::memcpy(r + 4, CHECKSUM_BLAKE2B, 2);
  uint8_t* sealed = r + SEALED_OFFSET;
  std::memcpy(sealed, secret.bytes.data(), KEY_ID_BYTES + SECRET_KEY_BYTES);
  // Must be made before the XOR below: it covers the plain key, and is then sealed together with
  // it.
  key_checksum(sealed, sealed + KEY_ID_BYTES + SECRET_KEY_BYTES);
  // Without a password this is skipped and salt and limits stay zero, as SecretBytes starts out.
  if (password) {
    // A fresh salt for each file, so the same password does not give the same sealing bytes twice.
    randombytes_buf(r + 6, SALT_BYTES);
    put_le64(r + 6 + SALT_BYTES, opslimit);
    put_le64(r + 6 + SALT_BYTES + 8, memlimit);
    SecretBytes stream(SEALED_BYTES);
    if (!seal_stream(*password, r + 6, opslimit, memlimit, &stream, error)) return SecretBytes();
    for (size_t i = 0; i < SEALED_BYTES; i++) sealed[i] ^= stream.data()[i];
  }
  const std::string_view comment = password ? "minisign encrypted secret key" : "minisign secret key";
  // 158 bytes give 212 characters, so b64 is 213.
  size_t b64 = sodium_base64_ENCODED_LEN(SECRET_KEY_FILE_BYTES, sodium_base64_VARIANT_ORIGINAL);  // with a NUL
  // The exact size of the result: the NUL counted in b64 is the place of the last LF. With a
  // password that is 19 + 29 + 1 + 213 = 262 bytes.
  SecretBytes text(UNTRUSTED_PREFIX.size() + comment.size() + 1 + b64);
  char* t = reinterpret_cast<char*>(text.data());
  size_t at = 0;
  std::memcpy(t, UNTRUSTED_PREFIX.data(), UNTRUSTED_PREFIX.size());
  at += UNTRUSTED_PREFIX.size();
  std::memcpy(t + at, comment.data(), comment.size());
  at += comment.size();
  t[at++] = '\n';
  sodium_bin2base64(t + at, b64, r, SECRET_KEY_FILE_BYTES, sodium_base64_VARIANT_ORIGINAL);
  t[at + b64 - 1] = '\n';  // in the place of the NUL
  return text;
}

// Hashes the file in pieces, so a file of any size takes the same memory. hash is filled only when
// the whole file could be read.
bool file_prehash(const std::string& path, uint8_t hash[PREHASH_BYTES], std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, PREHASH_BYTES);
  // Static to keep 64 KiB off the stack, and one for each thread so that files can be hashed in
  // parallel.
  static thread_local uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    crypto_generichash_update(&st, buf, size_t(n));
  }
  close(fd);
  crypto_generichash_final(&st, hash, PREHASH_BYTES);
  return true;
}

bool signature_make(const SecretKey& secret, const uint8_t hash[PREHASH_BYTES], const std::string& trustedComment,
                    const std::string& untrustedComment, Signature* sig, std::string* error) {
  // A line break inside a comment would add a line to the signature file, and signature_parse,
  // which goes by line numbers, would take the wrong lines.
  if (trustedComment.size() > TRUSTED_COMMENT_MAX || untrustedComment.size() > UNTRUSTED_COMMENT_MAX ||
      trustedComment.find_first_of("\r\n") != std::string::npos ||
      untrustedComment.find_first_of("\r\n") != std::string::npos) {
    *error = "a comment of a signature is one line of at most " + std::to_string(TRUSTED_COMMENT_MAX) + " bytes";
    return false;
  }
  sig->prehashed = true;
  std::memcpy(sig->keyId, secret.keyId(), KEY_ID_BYTES);
  // Signs the 64 bytes of the hash and not the file; prehashed = true above records that for
  // signature_format.
  crypto_sign_detached(sig->signature, nullptr, hash, PREHASH_BYTES, secret.key());
  sig->trustedComment = trustedComment;
  sig->untrustedComment = untrustedComment;
  // The second signature covers the first one's 64 bytes followed by the trusted comment, so the
  // comment cannot be moved to another signature. The length is given because the signature may
  // contain zero bytes. The untrusted comment is left out.
  std::string global(reinterpret_cast<const char*>(sig->signature), SIGNATURE_BYTES);
  global += trustedComment;
  crypto_sign_detached(sig->globalSignature, nullptr, reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                       secret.key());
  return true;
}

// Four lines: untrusted comment, tag with key id and signature, trusted comment, second signature.
// signature_parse expects them in this order.
std::string signature_format(const Signature& sig) {
  uint8_t raw[SIGNATURE_LINE_BYTES];
  std::memcpy(raw, sig.prehashed ? ALG_PREHASHED : ALG_KEY, 2);
  std::memcpy(raw + 2, sig.keyId, KEY_ID_BYTES);
  std::memcpy(raw + 2 + KEY_ID_BYTES, sig.signature, SIGNATURE_BYTES);
  return std::string(UNTRUSTED_PREFIX) + sig.untrustedComment + "\n" + base64(raw, sizeof raw) + "\n" +
         std::string(TRUSTED_PREFIX) + sig.trustedComment + "\n" + base64(sig.globalSignature, SIGNATURE_BYTES) +
         "\n";
}

// Checks the form only; whether the signatures hold is for signature_check to say. sig may be
// partly filled after false.
bool signature_parse(const std::string& text, Signature* sig, std::string* error) {
  std::string_view lines[4];
  if (!split_lines(text, 4, lines, error, "the signature") ||
      !comment_line(lines[0], UNTRUSTED_PREFIX, UNTRUSTED_COMMENT_MAX, &sig->untrustedComment, error,
                    "the signature") ||
      !comment_line(lines[2], TRUSTED_PREFIX, TRUSTED_COMMENT_MAX, &sig->trustedComment, error, "the signature"))
    return false;
  uint8_t raw[SIGNATURE_LINE_BYTES];
  if (!unbase64(lines[1], raw, sizeof raw)) {
    *error = "the signature's second line is no base64 of " + std::to_string(sizeof raw) + " bytes";
    return false;
  }
  // The tag decides what signature_check verifies: the file's hash for "ED", the file's own bytes
  // for "Ed".
  if (std::memcmp(raw, ALG_PREHASHED, 2) == 0) sig->prehashed = true;
  else if (std::memcmp(raw, ALG_KEY, 2) == 0) sig->prehashed = false;
  else {
    *error = "the signature is of an unknown kind";
    return false;
  }
  std::memcpy(sig->keyId, raw + 2, KEY_ID_BYTES);
  std::memcpy(sig->signature, raw + 2 + KEY_ID_BYTES, SIGNATURE_BYTES);
  if (!unbase64(lines[3], sig->globalSignature, SIGNATURE_BYTES)) {
    *error = "the signature's last line is no base64 of " + std::to_string(SIGNATURE_BYTES) + " bytes";
    return false;
  }
  return true;
}

// Verifies the file first and the trusted comment second; true means both hold under key. sig must
// come from a successful signature_parse.
bool signature_check(const PublicKey& key, const Signature& sig, const std::string& path, std::string* error) {
  // This only gives a clearer message when the wrong key is used. The id is not proof of anything;
  // the signatures below decide.
  if (std::memcmp(key.keyId, sig.keyId, KEY_ID_BYTES) != 0) {
    *error = "the signature was made with another key (key id " + key_id_text(sig.keyId) + ", not " +
             key_id_text(key.keyId) + ")";
    return false;
  }
  bool good;
  if (sig.prehashed) {
    uint8_t hash[PREHASH_BYTES];
    if (!file_prehash(path, hash, error)) return false;
    good = crypto_sign_verify_detached(sig.signature, hash, PREHASH_BYTES, key.key) == 0;
  } else {
    // The older form signs the file itself, which must then be read whole.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> all;
    // When open() fails nothing is read, so errno still tells why; it is saved next, before
    // close() can change it.
    bool read = fd >= 0 && read_fd_all(fd, &all);
    int saved = errno;
    if (fd >= 0) close(fd);
    if (!read) {
      *error = path + ": cannot read: " + std::strerror(saved);
      return false;
    }
    good = crypto_sign_verify_detached(sig.signature, all.data(), all.size(), key.key) == 0;
  }
  if (!good) {
    *error = path + ": the file does not match its signature";
    return false;
  }
  // Must be put together exactly as in signature_make: the signature's 64 bytes, then the comment
  // without its prefix or line end.
  std::string global(reinterpret_cast<const char*>(sig.signature), SIGNATURE_BYTES);
  global += sig.trustedComment;
  if (crypto_sign_verify_detached(sig.globalSignature, reinterpret_cast<const uint8_t*>(global.data()),
                                  global.size(), key.key) != 0) {
    *error = path + ": the trusted comment does not match its signature";
    return false;
  }
  return true;
}

}  // namespace sign
