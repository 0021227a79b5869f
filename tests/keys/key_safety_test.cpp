// Key handling that leaves nothing behind: all-or-nothing loading, key files
// replaced atomically, passwords of any length, and no page lock left over
// from the private key's protected copy.
#include <ossara/Veilrelay.hpp>

#include "core/logging.hpp"
#include "core/secure_memory_binding.hpp"
#include "crypto/crypto.hpp"
#include "key_pem.hpp"
#include "keys/key_files.hpp"
#include "support/bytes.hpp"
#include "support/log_capture.hpp"
#include "support/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#ifndef _WIN32
#include "support/process_probe.hpp"
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ossara::detail::EvpPkeyPtr;

using ossara::testing::write_file;

#ifndef _WIN32
std::string read_fd(int fd) {
    std::string out;
    char chunk[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    return out;
}
#endif

class KeySafety : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first_ = new EvpPkeyPtr(ossara::detail::generate_rsa_key(2048));
        second_ = new EvpPkeyPtr(ossara::detail::generate_rsa_key(2048));
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
    }
    void SetUp() override {
        (void)ossara::detail::secure_memory_available();
        ossara::detail::log();
        logs = std::make_unique<ossara::testing::LogCapture>("ossara.Veilrelay");  // keeps stderr quiet
        write_file(tmp.path() / "first.pem", pkcs8_pem(first_->get()));
        write_file(tmp.path() / "first.pub", ossara::detail::public_key_pem(first_->get()));
        write_file(tmp.path() / "second.pem", pkcs8_pem(second_->get()));
        write_file(tmp.path() / "second.pub", ossara::detail::public_key_pem(second_->get()));
    }
    std::string path(const char* name) const { return (tmp.path() / name).string(); }

    static EvpPkeyPtr* first_;
    static EvpPkeyPtr* second_;
    ossara::testing::TempDir tmp;
    std::unique_ptr<ossara::testing::LogCapture> logs;
};
EvpPkeyPtr* KeySafety::first_ = nullptr;
EvpPkeyPtr* KeySafety::second_ = nullptr;

TEST_F(KeySafety, FailedLoadsLeaveThePreviousPairExactly) {
    ossara::Veilrelay client("https://r.example", false, false);
    client.load_keys(path("first.pem"), path("first.pub"));
    EVP_PKEY* const key = client.private_key();
    const std::string pem = *client.public_key_pem();

    try {
        client.load_keys(path("second.pem"), path("first.pub"));
        FAIL() << "a public key of another pair was accepted";
    } catch (const ossara::ValueError& e) {
        EXPECT_STREQ(e.what(), "Public key does not match private key");
    }
    write_file(tmp.path() / "broken.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    const EvpPkeyPtr small = ossara::detail::generate_rsa_key(1024);
    write_file(tmp.path() / "small.pem", pkcs8_pem(small.get()));
    EXPECT_THROW(client.load_keys(path("broken.pem")), ossara::ValueError);
    EXPECT_THROW(client.load_keys(path("small.pem")), ossara::ValueError);
    EXPECT_THROW(client.load_keys(path("second.pem"), path("missing.pub")), fs::filesystem_error);
    EXPECT_EQ(client.private_key(), key);
    EXPECT_EQ(*client.public_key_pem(), pem);

    client.load_keys(path("second.pem"), path("second.pub"));
    EXPECT_EQ(EVP_PKEY_eq(client.private_key(), second_->get()), 1);
}

TEST_F(KeySafety, KeyPathsAreUtf8) {
    // Paths arrive as UTF-8 strings; on Windows they must reach the file
    // system through the wide (UTF-16) calls, not an ANSI code page that
    // lacks these letters.
    const fs::path dir = tmp.path() / fs::path(u8"cl\u00e9s-\u03ba\u03bb\u03b5\u03b9\u03b4\u03b9\u03ac");
    fs::create_directory(dir);
    fs::copy_file(tmp.path() / "first.pem", dir / "private_key.pem");
    fs::copy_file(tmp.path() / "first.pub", dir / "public_key.pem");
    const std::u8string utf8 = dir.u8string();
    const std::string dir_text(utf8.begin(), utf8.end());
    ossara::Veilrelay client("https://r.example", false, false);
    client.load_keys(dir_text + "/private_key.pem", dir_text + "/public_key.pem");
    EXPECT_EQ(EVP_PKEY_eq(client.private_key(), first_->get()), 1);
}

TEST_F(KeySafety, PasswordsOfAnyLengthLoadAgain) {
    const std::string password(64 * 1024, 'p');
    ossara::Veilrelay writer("https://r.example", false, false);
    const fs::path dir = tmp.path() / "keys";
    writer.generate_keys(true, dir.string(), password + "!");
    ossara::Veilrelay reader("https://r.example", false, false);
    reader.load_keys((dir / "private_key.pem").string(), std::nullopt, password + "!");
    EXPECT_EQ(EVP_PKEY_eq(reader.private_key(), writer.private_key()), 1);

    // One byte short, or none at all, still fails as before.
    EXPECT_THROW(reader.load_keys((dir / "private_key.pem").string(), std::nullopt, password), ossara::ValueError);
    try {
        reader.load_keys((dir / "private_key.pem").string());
        FAIL() << "an encrypted key loaded without its password";
    } catch (const ossara::ValueError& e) {
        EXPECT_STREQ(e.what(), "Failed to load private key: Password was not given but private key is encrypted");
    }
}

TEST_F(KeySafety, RewritingAKeyFileReplacesItAtomically) {
    const fs::path target = tmp.path() / "private_key.pem";
    const std::string old_key = "old key, readable by whoever opened it earlier\n";
    write_file(target, old_key);
    fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
#ifndef _WIN32
    // Windows cannot rename over a file that is open: no early reader there.
    const int early = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(early, 0);
#endif

    // A write that fails half-way leaves the old file whole, and no stray file.
    const std::string new_key = "-----BEGIN PRIVATE KEY-----\nnew\n-----END PRIVATE KEY-----\n";
    EXPECT_THROW(ossara::detail::write_private_file(target, ossara::testing::bytes_view(new_key),
                                                    [](ossara::detail::NativeFile) { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_EQ(ossara::testing::read_text_file(target), old_key);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 5);

#ifdef _WIN32
    ossara::detail::write_private_file(target, ossara::testing::bytes_view(new_key));
#else
    unsigned mode_while_writing = 0;
    ossara::detail::write_private_file(target, ossara::testing::bytes_view(new_key), [&](int fd) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        mode_while_writing = st.st_mode & 07777;
    });
    EXPECT_EQ(mode_while_writing, 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
    EXPECT_EQ(ossara::testing::read_text_file(target), new_key);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 5);
#ifndef _WIN32
    EXPECT_EQ(read_fd(early), old_key) << "a descriptor opened before the rewrite sees the new key";
    ::close(early);
#endif
}

TEST_F(KeySafety, ReadersSeeTheOldKeyOrTheNewNeverAMix) {
    // Keys of different lengths: a half-written or truncated file is neither.
    const std::string keys[] = {std::string(40000, 'a'), std::string(25000, 'b')};
    const fs::path target = tmp.path() / "private_key.pem";
    ossara::detail::write_private_file(target, ossara::testing::bytes_view(keys[0]));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> failed_reads{0};  // Windows: the name is briefly pending deletion during a rename
    std::vector<std::size_t> mixed;    // sizes of what the reader saw; read after join
    std::thread reader([&] {
        while (!done.load()) {
            try {
                const ossara::detail::SecretBytes got = ossara::detail::read_file_bytes(target);
                const std::string_view text(reinterpret_cast<const char*>(got.data()), got.size());
                if (text != keys[0] && text != keys[1]) mixed.push_back(text.size());
                ++reads;
            } catch (const fs::filesystem_error&) {
                ++failed_reads;
            }
        }
    });
    int refused = 0;  // Windows: a file held open by the reader cannot be renamed over
    std::size_t last = 0;
    for (int i = 1; i <= 60 || (reads.load() == 0 && i <= 600); ++i) {
        try {
            ossara::detail::write_private_file(target, ossara::testing::bytes_view(keys[i % 2]));
            last = static_cast<std::size_t>(i % 2);
        } catch (const fs::filesystem_error&) {
            ++refused;
        }
    }
    done = true;
    reader.join();
    EXPECT_THAT(mixed, ::testing::IsEmpty());
    EXPECT_GT(reads.load(), 0);
#ifndef _WIN32
    EXPECT_EQ(refused + failed_reads.load(), 0);
#endif
    EXPECT_EQ(ossara::testing::read_text_file(target), keys[last]);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 5) << "a temporary was left";
}

#ifndef _WIN32
// Exit codes of the unprivileged child below.
enum ChildResult : int { kOk = 0, kSetupFailed = 10, kLockLeaked = 11, kCannotLock = 12 };
constexpr int kLoads = 1000;

int load_repeatedly_under_a_small_lock_limit(const std::string& pem_text) {
    // Root's CAP_IPC_LOCK ignores the limit: become nobody first.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return kSetupFailed;
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return kSetupFailed;
    char dir_template[] = "/tmp/key-safety-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return kSetupFailed;
    const fs::path file = fs::path(dir_template) / "key.pem";
    write_file(file, pem_text);
    ossara::Veilrelay client("https://r.example", false, true);
    if (!client.use_secure_memory()) return kSetupFailed;
    const auto before = ossara::testing::locked_kb();
    // Any leak shows in VmLck at once; a thousand loads would also exhaust
    // the limit if each left a page locked at a new address.
    for (int i = 0; i < kLoads; ++i) client.load_keys(file.string());
    const auto after = ossara::testing::locked_kb();
    fs::remove_all(dir_template);
    if (!before || after != before) return kLockLeaked;
    std::vector<std::uint8_t> secret(32, 0x77);
    return ossara::detail::lock_and_zero_with_process_handler(secret) ? kOk : kCannotLock;
}

TEST_F(KeySafety, RepeatedLoadsLeaveNoLockedPagesBehind) {
    if (!ossara::detail::secure_memory_available()) GTEST_SKIP() << "libHushvault not available";
    const std::string pem_text = pkcs8_pem(first_->get());
    const auto code = ossara::testing::run_in_child(
        [&] { return load_repeatedly_under_a_small_lock_limit(pem_text); }, std::chrono::seconds(60));
    ASSERT_TRUE(code) << "child did not finish";
    ASSERT_LT(*code, 128) << "child ended abnormally";
    if (*code == kSetupFailed) GTEST_SKIP() << "cannot drop privileges or set RLIMIT_MEMLOCK here";
    EXPECT_NE(*code, kLockLeaked) << "VmLck grew over " << kLoads << " loads";
    EXPECT_EQ(*code, kOk);
}
#endif

}  // namespace
