#include <ossara/Veilrelay.hpp>

#include "core/logging.hpp"
#include "core/secure_memory_binding.hpp"
#include "crypto/crypto.hpp"
#include "key_pem.hpp"
#include "keys/key_files.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ossara::detail::EvpPkeyPtr;

// Who may use a file, in a form tests compare: the mode bits in octal on
// POSIX; on Windows the DACL, "P:" when protected from inheritance, then each
// entry as "allow-full " (or its type and mask) and "user" (this process's
// user) or the SID.
#ifdef _WIN32
// Wine keeps no security descriptor for a file: it derives one from the Unix
// mode (the user, SYSTEM, and Everyone when others may read), never
// protected. There an owner-only file is one without an Everyone entry.
bool under_wine() {
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
const std::string kOwnerOnly = under_wine() ? "allow-full S-1-5-18, allow-full user" : "P:allow-full user";

std::string access_of(ossara::detail::NativeFile file) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HANDLE token = nullptr;
    DWORD size = 0;
    std::vector<std::uint8_t> user(256);
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                          &descriptor) != ERROR_SUCCESS ||
        !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ||
        !::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) || !acl)
        return "unreadable";
    ::CloseHandle(token);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &size);
    std::string out = (control & SE_DACL_PROTECTED) != 0 ? "P:" : "";
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ::GetAce(acl, i, reinterpret_cast<void**>(&ace));
        out += i > 0 ? ", " : "";
        out += ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ace->Mask == FILE_ALL_ACCESS
                   ? "allow-full "
                   : "type " + std::to_string(ace->Header.AceType) + " mask " + std::to_string(ace->Mask) + " ";
        wchar_t* sid = nullptr;
        if (::EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid))
            out += "user";
        else if (::ConvertSidToStringSidW(&ace->SidStart, &sid))
            out += fs::path(sid).string();
        ::LocalFree(sid);
    }
    ::LocalFree(descriptor);
    return out;
}

std::string access_of(const fs::path& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    const std::string access = access_of(file);
    ::CloseHandle(file);
    return access;
}

long long size_of(ossara::detail::NativeFile file) {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}
#else
const std::string kOwnerOnly = "600";

std::string octal(const struct stat& st) {
    std::ostringstream out;
    out << std::oct << (st.st_mode & 07777);
    return out.str();
}
std::string access_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? octal(st) : "unreadable";
}
std::string access_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? octal(st) : "unreadable";
}
long long size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
#endif

using ossara::testing::write_file;

// Base64 body of a PEM text, decoded (enough to look for OIDs in the DER).
std::string pem_der(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &size) != 1) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    return out;
}

class KeyManagement : public ::testing::Test {
protected:
    void SetUp() override {
        (void)ossara::detail::secure_memory_available();
        ossara::detail::log();
        logs = std::make_unique<ossara::testing::LogCapture>("ossara.Veilrelay");
    }
    // Clients without secure memory log nothing about key protection.
    static ossara::Veilrelay plain_client() { return ossara::Veilrelay("https://r.example", false, false); }

    ossara::testing::TempDir tmp;
    std::unique_ptr<ossara::testing::LogCapture> logs;
};

TEST_F(KeyManagement, GenerateWithDefaultsMakesA4096BitKeyAndWritesNothing) {
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    ossara::Veilrelay client = plain_client();
    client.generate_keys();
    fs::current_path(cwd);

    ASSERT_NE(client.private_key(), nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(client.private_key()), 4096);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(client.private_key(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    ASSERT_TRUE(client.public_key_pem().has_value());
    EXPECT_EQ(*client.public_key_pem(), ossara::detail::public_key_pem(client.private_key()));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_THAT(logs->lines(), ElementsAre("Generating RSA key pair...", "Generated 4096-bit RSA key pair"));
}

TEST_F(KeyManagement, SavedFilesHaveTheirModesAndReloadWithAndWithoutPassword) {
    const fs::path dir = tmp.path() / "nested" / "keys";
    ossara::Veilrelay client = plain_client();
    client.generate_keys(true, dir.string(), std::string());  // an empty password is no password
    const auto priv = dir / "private_key.pem";
    const auto pub = dir / "public_key.pem";
    EXPECT_EQ(access_of(priv), kOwnerOnly);
#ifdef _WIN32
    EXPECT_NE(access_of(pub), kOwnerOnly) << "the public key takes the directory's inherited entries";
#else
    EXPECT_EQ(access_of(pub), "644");
#endif
    EXPECT_THAT(ossara::testing::read_text_file(priv), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(ossara::testing::read_text_file(pub), *client.public_key_pem());
    EXPECT_THAT(logs->lines(),
                ElementsAre("Generating RSA key pair...", "Generated 4096-bit RSA key pair",
                            "Private key saved UNENCRYPTED (not recommended for production)",
                            "Private key permissions set to 600 (owner-only access)", "Public key permissions set to 644",
                            "Keys saved to " + dir.string() + "/"));
    EXPECT_THAT(logs->lines_at(spdlog::level::warn),
                ElementsAre("Private key saved UNENCRYPTED (not recommended for production)"));

    ossara::Veilrelay loaded = plain_client();
    logs->clear();
    loaded.load_keys(priv.string());
    EXPECT_EQ(EVP_PKEY_eq(loaded.private_key(), client.private_key()), 1);
    EXPECT_EQ(loaded.public_key_pem(), client.public_key_pem());
    EXPECT_TRUE(loaded.public_key_pem()->ends_with("\n"));
    EXPECT_THAT(logs->lines(), ElementsAre("Loading keys from files...", "Private key loaded without password",
                                           "Valid 4096-bit RSA private key", "Keys loaded successfully"));

    // A public-key file is taken as text and stripped; it must hold the private key's public half.
    write_file(tmp.path() / "other.pem", "\n  " + *client.public_key_pem() + "\n\n");
    loaded.load_keys(priv.string(), (tmp.path() / "other.pem").string());
    EXPECT_EQ(*loaded.public_key_pem(), client.public_key_pem()->substr(0, client.public_key_pem()->size() - 1));
    write_file(tmp.path() / "junk.pem", "not a key\r\n");
    EXPECT_THROW(loaded.load_keys(priv.string(), (tmp.path() / "junk.pem").string()), ossara::ValueError);
    EXPECT_EQ(*loaded.public_key_pem(), client.public_key_pem()->substr(0, client.public_key_pem()->size() - 1));

    // A superfluous password is refused.
    try {
        loaded.load_keys(priv.string(), std::nullopt, std::string("secret"));
        FAIL() << "password accepted for an unencrypted key";
    } catch (const ossara::ValueError& e) {
        EXPECT_THAT(e.what(), StartsWith("Failed to load private key: "));
    }

    // Overwrite the same directory with a password-protected pair.
    ossara::Veilrelay protected_client = plain_client();
    logs->clear();
    protected_client.generate_keys(true, dir.string(), std::string("correct horse"));
    EXPECT_THAT(logs->lines(), ::testing::Contains("Private key encrypted with password"));
    EXPECT_THAT(logs->lines_at(spdlog::level::warn), IsEmpty());
    EXPECT_EQ(access_of(priv), kOwnerOnly);
    EXPECT_EQ(ossara::testing::read_text_file(pub), *protected_client.public_key_pem());
    const std::string encrypted = ossara::testing::read_text_file(priv);
    EXPECT_THAT(encrypted, StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    const std::string der = pem_der(encrypted);
    EXPECT_THAT(der, HasSubstr(std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 11))) << "AES-256-CBC";
    EXPECT_THAT(der, HasSubstr(std::string("\x06\x08\x2A\x86\x48\x86\xF7\x0D\x02\x09", 10))) << "HMAC-SHA256 PRF";

    EVP_PKEY* before = loaded.private_key();
    for (const auto& password : {std::optional<std::string>(), std::optional<std::string>("wrong"),
                                 std::optional<std::string>("")}) {
        try {
            loaded.load_keys(priv.string(), std::nullopt, password);
            FAIL() << "encrypted key loaded without the right password";
        } catch (const ossara::ValueError& e) {
            EXPECT_THAT(e.what(), StartsWith("Failed to load private key: "));
        }
        EXPECT_EQ(loaded.private_key(), before) << "a failed load must not replace the key";
    }
    logs->clear();
    loaded.load_keys(priv.string(), std::nullopt, std::string("correct horse"));
    EXPECT_EQ(EVP_PKEY_eq(loaded.private_key(), protected_client.private_key()), 1);
    EXPECT_THAT(logs->lines(), ::testing::Contains("Private key loaded with password"));
}

TEST_F(KeyManagement, ValidationRejectsSmallAndNonRsaKeysChangingNothing) {
    const EvpPkeyPtr small = ossara::detail::generate_rsa_key(1024);
    const EvpPkeyPtr medium = ossara::detail::generate_rsa_key(2048);
    const EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    write_file(tmp.path() / "small.pem", pkcs8_pem(small.get()));
    write_file(tmp.path() / "medium.pem", pkcs8_pem(medium.get()));
    write_file(tmp.path() / "ec.pem", pkcs8_pem(ec.get()));

    ossara::Veilrelay client = plain_client();
    try {
        client.load_keys((tmp.path() / "small.pem").string());
        FAIL() << "1024-bit key accepted";
    } catch (const ossara::ValueError& e) {
        EXPECT_STREQ(e.what(), "Key size 1024 is too small. Minimum recommended size is 2048 bits.");
    }
    EXPECT_EQ(client.private_key(), nullptr) << "a rejected key is never installed";
    EXPECT_FALSE(client.public_key_pem().has_value());

    EXPECT_NO_THROW(client.load_keys((tmp.path() / "medium.pem").string()));
    EXPECT_EQ(EVP_PKEY_get_bits(client.private_key()), 2048);
    EVP_PKEY* const installed = client.private_key();
    const std::string installed_pem = *client.public_key_pem();
    try {
        client.load_keys((tmp.path() / "ec.pem").string());
        FAIL() << "EC key accepted";
    } catch (const ossara::ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid private key: not an RSA private key");
    }
    EXPECT_EQ(client.private_key(), installed) << "the previous pair stays";
    EXPECT_EQ(*client.public_key_pem(), installed_pem);

    const EvpPkeyPtr public_only = ossara::detail::load_public_key_pem(ossara::detail::public_key_pem(medium.get()));
    EXPECT_THROW(client._validate_rsa_key(public_only.get(), "private"), ossara::ValueError);
    try {
        client._validate_rsa_key(medium.get(), "public");
        FAIL();
    } catch (const ossara::ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid public key: not an RSA public key");
    }
    logs->clear();
    client._validate_rsa_key(public_only.get(), "public");
    EXPECT_THAT(logs->lines(), ElementsAre("Valid 2048-bit RSA public key"));
}

TEST_F(KeyManagement, FileSystemErrorsPropagateUnwrapped) {
    ossara::Veilrelay client = plain_client();
    EXPECT_THROW(client.load_keys((tmp.path() / "missing.pem").string()), fs::filesystem_error);
    EXPECT_EQ(client.private_key(), nullptr);
    EXPECT_FALSE(client.public_key_pem().has_value());

    const EvpPkeyPtr medium = ossara::detail::generate_rsa_key(2048);
    write_file(tmp.path() / "medium.pem", pkcs8_pem(medium.get()));
    EXPECT_THROW(client.load_keys((tmp.path() / "medium.pem").string(), (tmp.path() / "missing.pub").string()),
                 fs::filesystem_error);
    EXPECT_EQ(client.private_key(), nullptr) << "a failed load installs nothing";
    EXPECT_FALSE(client.public_key_pem().has_value());

    // Generation stores the new pair before touching the file system.
    write_file(tmp.path() / "not-a-dir", "x");
    EXPECT_THROW(client.generate_keys(true, (tmp.path() / "not-a-dir").string()), fs::filesystem_error);
    EXPECT_EQ(EVP_PKEY_get_bits(client.private_key()), 4096);
    EXPECT_EQ(*client.public_key_pem(), ossara::detail::public_key_pem(client.private_key()));

    write_file(tmp.path() / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_THROW(client.load_keys((tmp.path() / "garbage.pem").string()), ossara::ValueError);
}

TEST_F(KeyManagement, PrivateKeyFileIsNeverWiderThanOwnerOnly) {
    const fs::path path = tmp.path() / "private_key.pem";
    write_file(path, "old secret content that is longer than the new one");
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);

    std::string access_before_write;
    long long size_before_write = -1;
    const std::string key = "-----BEGIN PRIVATE KEY-----\n";
    ossara::detail::write_private_file(path, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                       [&](ossara::detail::NativeFile file) {
                                           access_before_write = access_of(file);
                                           size_before_write = size_of(file);
                                       });
    EXPECT_EQ(access_before_write, kOwnerOnly);
    EXPECT_EQ(size_before_write, 0);
    EXPECT_EQ(ossara::testing::read_text_file(path), key);
    EXPECT_EQ(access_of(path), kOwnerOnly) << "the rename keeps the new file's access";

    const fs::path fresh = tmp.path() / "fresh.pem";
    ossara::detail::write_private_file(
        fresh, {}, [&](ossara::detail::NativeFile file) { access_before_write = access_of(file); });
    EXPECT_EQ(access_before_write, kOwnerOnly) << "a new key file is created owner-only";
    EXPECT_EQ(access_of(fresh), kOwnerOnly);
}

TEST_F(KeyManagement, KeyFilesKeepEveryByte) {
    // Text-mode I/O would turn "\n" into "\r\n", drop "\r" or stop at 0x1A.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::string cases[] = {
        std::string("before\x1A" "after", 12), "line\r\nline\nline\rline\r\n", std::string("\0\r\n\x1A\0", 5),
        "\x1A", "\n", every_byte + every_byte,
    };
    const fs::path path = tmp.path() / "key.bin";
    for (const std::string& bytes : cases) {
        const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ossara::detail::write_private_file(path, view);
        const ossara::detail::SecretBytes back = ossara::detail::read_file_bytes(path);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), bytes);
        ossara::detail::write_text_file(path, bytes);
        EXPECT_EQ(ossara::testing::read_text_file(path), bytes) << "text is written as it is";
    }
    // Reading text, any line end becomes "\n" (checked here, not only the bytes).
    write_file(path, "a\r\nb\rc\n\x1A" "d");
    EXPECT_EQ(ossara::detail::read_text_file(path), "a\nb\nc\n\x1A" "d");
}

TEST_F(KeyManagement, ProtectionDoesNothingWithoutSecureMemory) {
    ossara::Veilrelay client = plain_client();
    client._protect_private_key();
    EXPECT_THAT(logs->lines(), IsEmpty());
}

TEST_F(KeyManagement, ProtectionLocksAndZeroesACopyWhenSecureMemoryIsUsed) {
    if (!ossara::detail::secure_memory_available()) GTEST_SKIP() << "libHushvault not available";
    const EvpPkeyPtr medium = ossara::detail::generate_rsa_key(2048);
    write_file(tmp.path() / "medium.pem", pkcs8_pem(medium.get()));
    ossara::Veilrelay client("https://r.example", false, true);
    ASSERT_TRUE(client.use_secure_memory());
    client._protect_private_key();  // no key yet: nothing happens
    EXPECT_THAT(logs->lines(), IsEmpty());
    client.load_keys((tmp.path() / "medium.pem").string());
    const auto lines = logs->lines();
    const bool reported = std::count(lines.begin(), lines.end(), "Private key page lock: success") +
                              std::count(lines.begin(), lines.end(), "Private key page lock: unavailable") ==
                          1;
    EXPECT_TRUE(reported) << ::testing::PrintToString(lines);
}

}  // namespace
