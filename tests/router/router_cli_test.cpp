// The built programs end to end: `veilrelay chat` -> veilrelay-router (the
// executable, HTTPS with a private CA, API keys and a tier policy) -> a fake
// model server; and the router's own command line (key generation, the
// start-up lines clients pin, refusals, stopping on SIGTERM).
#include "support/subprocess.hpp"

#include "support/fake_upstream.hpp"
#include "support/test_certs.hpp"
#include "support/test_data.hpp"

#include <key_fingerprint/key_fingerprint.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace ossara::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void write(const fs::path& path, const std::string& text) { write_file(path, text); }

const ordered_json& vectors() {
    static const ordered_json doc =
        ordered_json::parse(read_text_file(test_data_dir() / "vectors" / "packages.json"));
    return doc;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The public key PEM of a PEM private key.
std::string public_of(const std::string& private_pem) {
    const std::unique_ptr<BIO, int (*)(BIO*)> in(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
    const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
    const std::unique_ptr<BIO, int (*)(BIO*)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1) throw std::runtime_error("not a private key");
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

class RouterProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        upstream_ = std::make_unique<FakeUpstream>();
        certs_ = make_test_certificates(dir_->path());
        write(path("package-key.pem"), vectors()["server_private_key_pem"].get<std::string>());
        fs::create_directory(path("keys"));
        write(path("keys") / "private_key.pem", vectors()["client_private_key_pem"].get<std::string>());
        write(path("api-keys"), "first-key\nsecond-key\n");
        write(path("client-api-key"), "second-key\n");
        write(path("upstream-key"), "sk-upstream-secret\n");
        write(path("tiers.json"), R"({"standard": ["m-open"], "high": ["m-secure"]})");
        fs::create_directory(path("router"));
        router_ = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{ROUTER_EXE, "--port", "0", "--upstream", upstream_->base_url(),
                                     "--upstream-api-key-file", path("upstream-key").string(), "--tls-cert",
                                     certs_.cert_file.string(), "--tls-key", certs_.key_file.string(), "--server-key",
                                     path("package-key.pem").string(), "--api-keys-file", path("api-keys").string(),
                                     "--tier-policy", path("tiers.json").string()},
            path("router"));
        url_ = router_->first_line(std::chrono::seconds(60));
    }
    static void TearDownTestSuite() {
        router_.reset();
        upstream_.reset();
        dir_.reset();
    }

    static fs::path path(const std::string& name) { return dir_->path() / name; }

    static std::vector<std::string> chat_args(std::vector<std::string> extra) {
        std::vector<std::string> args{VEILRELAY_EXE, "chat", "--router", url_, "--ca-file", certs_.ca_file.string(),
                                      "--keys", path("keys").string(), "--api-key-file",
                                      path("client-api-key").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::unique_ptr<FakeUpstream> upstream_;
    static inline TestCertificates certs_;
    static inline std::unique_ptr<BackgroundProcess> router_;
    static inline std::string url_;
};

TEST_F(RouterProgram, PrintsItsUrlThenTheFingerprintClientsPin) {
    EXPECT_TRUE(url_.starts_with("https://127.0.0.1:")) << url_;
    const auto lines = lines_of(router_->stdout_text());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], tools::fingerprint_line(public_of(vectors()["server_private_key_pem"].get<std::string>())));
}

TEST_F(RouterProgram, ChatReachesTheModelServerThroughTheRouter) {
    upstream_->reply_with({200, FakeUpstream::completion("the model's answer", "m-open")});
    const std::size_t before = upstream_->request_count();
    const auto r = run_process(chat_args({"--model", "m-open", "what is the answer?"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "the model's answer\n");
    const auto seen = upstream_->requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto forwarded = ordered_json::parse(seen.back().body);
    EXPECT_EQ(forwarded["model"], "m-open");
    EXPECT_EQ(forwarded["messages"].back()["content"], "what is the answer?");
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer sk-upstream-secret");
}

TEST_F(RouterProgram, RefusalsAndUpstreamFailuresEndTheChatWithAnError) {
    const std::size_t before = upstream_->request_count();
    auto r = run_process(chat_args({"--model", "m-open", "--tier", "high", "hi"}));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Model 'm-open' is not allowed for the 'high' tier"), std::string::npos) << r.err;

    std::vector<std::string> no_key{VEILRELAY_EXE, "chat", "--router", url_, "--ca-file", certs_.ca_file.string(),
                                    "--keys", path("keys").string(), "--model", "m-open", "hi"};
    r = run_process(no_key);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Missing API key"), std::string::npos) << r.err;
    EXPECT_EQ(upstream_->request_count(), before);

    upstream_->reply_with({429, R"({"error": {"message": "quota used up"}})"});
    r = run_process(chat_args({"--model", "m-open", "hi"}));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Rate limit exceeded: quota used up"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sk-upstream-secret"), std::string::npos);
    EXPECT_EQ(router_->stderr_text().find("what is the answer?"), std::string::npos) << "the router logged a payload";
}

// Text a model server chose, in answers and in error messages, plain and
// streamed: clipboard (OSC 52), window title (OSC 0), clear screen, bell,
// carriage return, backspace, a C1 CSI and DEL reach the terminal as text.
TEST_F(RouterProgram, ModelServerTextCannotDriveTheTerminal) {
    const std::string hostile = "\x1b]52;c;ZXZpbA==\x07\x1b]0;owned\x07\x1b[2J\a\rX\bY\u009b1m\x7f";
    const std::string shown = "^[]52;c;ZXZpbA==^G^[]0;owned^G^[[2J^G^MX^HY<U+009B>1m^?";
    const auto chunk = [](const std::string& text, const char* finish) {
        ordered_json c{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m-open"}};
        c["choices"] = ordered_json::array({ordered_json{
            {"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", finish ? ordered_json(finish) : nullptr}}});
        return "data: " + c.dump() + "\n\n";
    };
    // The escape sequences cut between two events.
    const std::string events = chunk(hostile.substr(0, 1), nullptr) + chunk(hostile.substr(1, 20), nullptr) +
                               chunk(hostile.substr(21), nullptr) + chunk("", "stop") + "data: [DONE]\n\n";
    const std::string error = ordered_json{{"error", {{"message", hostile}}}}.dump();
    struct Row {
        const char* name;
        UpstreamReply reply;
        std::vector<std::string> flags;
        int exit_code;
        std::string out;  // exact, when the exchange succeeds
    };
    const Row rows[] = {
        {"answer", {200, FakeUpstream::completion(hostile, "m-open")}, {}, 0, shown + "\n"},
        {"answer, raw", {200, FakeUpstream::completion(hostile, "m-open")}, {"--raw"}, 0, hostile + "\n"},
        {"streamed answer", {200, events, "text/event-stream"}, {"--stream"}, 0, shown + "\n"},
        {"streamed answer, raw", {200, events, "text/event-stream"}, {"--stream", "--raw"}, 0, hostile + "\n"},
        {"error", {429, error}, {}, 5, ""},
        {"error to a streamed request", {429, error}, {"--stream"}, 5, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        upstream_->reply_with(row.reply);
        auto args = row.flags;
        args.insert(args.end(), {"--model", "m-open", "hi"});
        const auto r = run_process(chat_args(args));
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_EQ(first_terminal_control(r.err), std::string::npos) << r.err;
        if (row.exit_code == 0) {
            EXPECT_EQ(r.out, row.out);
            EXPECT_TRUE(r.err.empty()) << r.err;
        } else {
            // The one error line: CR and LF become spaces, the rest is shown.
            std::string one_line = shown;
            one_line.replace(one_line.find("^M"), 2, " ");
            EXPECT_NE(r.err.find("Rate limit exceeded: " + one_line), std::string::npos) << r.err;
            EXPECT_EQ(first_terminal_control(r.out), std::string::npos) << r.out;
        }
    }
}

// `veilrelay chat --stream` shows the whole text of an honest model server
// however it answers, and after the text so far the failure of one that
// fails, in its own words and with its exit code.
TEST_F(RouterProgram, ChatStreamShowsTheWholeAnswerOrTheFailure) {
    std::string long_text;
    for (int line = 1; long_text.size() < 1'500'000; ++line)
        long_text += "line " + std::to_string(line) + ": \"quoted\" back\\slash\ttab\n";
    struct Row {
        StreamShape shape;
        std::string text;
        int exit_code;
        std::string says = {};
    };
    const std::vector<Row> rows{
        {StreamShape::honest, "a short answer", 0},
        {StreamShape::whole, long_text, 0},
        {StreamShape::one_event, long_text, 0},
        {StreamShape::error_object, "so far", 6, "veilrelay: error: Service unavailable: The model is overloaded"},
        {StreamShape::not_json, "so far", 6,
         "veilrelay: error: Unexpected status code: 502 Model server sent an event that is not a JSON object"},
        {StreamShape::cut, "so far", 6,
         "veilrelay: error: Unexpected status code: 502 Model server connection broke off mid-stream, before [DONE]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.shape));
        upstream_->reply_with(FakeUpstream::streamed(row.shape, row.text));
        const auto r = run_process(chat_args({"--model", "m-open", "--stream", "hi"}));
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        EXPECT_TRUE(r.out == row.text + "\n") << r.out.size() << " bytes: " << r.out.substr(0, 200);
        if (row.says.empty()) EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
        else EXPECT_EQ(r.err.substr(0, row.says.size()), row.says) << r.err;
    }
}

TEST(RouterCommandLine, AnUpstreamThatCanNeverWorkIsRefusedAtStart) {
    TempDir dir;
    write(dir.path() / "server.pem", vectors()["server_private_key_pem"].get<std::string>());
    const std::string closed = [] {
        FakeUpstream gone;
        return gone.base_url();
    }();
    FakeUpstream upstream(2);
    const std::string without_v1 = "http://127.0.0.1:" + std::to_string(upstream.port());
    const std::pair<std::string, std::vector<const char*>> rows[] = {
        {"http://127.0.0.1:/v1", {"has an empty port"}},
        {"127.0.0.1:8000", {"is not an absolute http:// or https:// URL"}},
        {closed, {"does not answer at", "--no-probe"}},
        {without_v1, {"has no path", "HTTP 404: this is not an OpenAI-compatible server"}},
    };
    for (const auto& [url, says] : rows) {
        const auto r = run_process({ROUTER_EXE, "--port", "0", "--server-key", (dir.path() / "server.pem").string(),
                                    "--upstream", url});
        EXPECT_EQ(r.exit_code, 1) << url;
        EXPECT_TRUE(r.out.empty()) << url << ": " << r.out;
        for (const char* text : says) EXPECT_NE(r.err.find(text), std::string::npos) << url << ": " << r.err;
    }

    // --no-probe starts against a model server that may come up later.
    fs::create_directory(dir.path() / "log");
    BackgroundProcess router({ROUTER_EXE, "--port", "0", "--server-key", (dir.path() / "server.pem").string(),
                              "--upstream", closed, "--no-probe"},
                             dir.path() / "log");
    EXPECT_TRUE(router.first_line(std::chrono::seconds(30)).starts_with("http://127.0.0.1:"));
    EXPECT_EQ(router.stop(), 0) << router.stderr_text();
}

TEST(RouterCommandLine, KeygenWritesAPrivateKeyOnlyItsOwnerReads) {
    TempDir dir;
    const fs::path key = dir.path() / "server.pem";
    auto r = run_process({ROUTER_EXE, "keygen", key.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string pem = read_text_file(key);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << "not PKCS#8";
    EXPECT_EQ(r.out, tools::fingerprint_line(public_of(pem)) + "\n");

    r = run_process({ROUTER_EXE, "keygen", key.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos) << r.err;
    EXPECT_EQ(read_text_file(key), pem);
}

TEST(RouterCommandLine, RefusesPlainHttpOffLoopbackAndStopsCleanlyOnSigterm) {
    TempDir dir;
    write(dir.path() / "server.pem", vectors()["server_private_key_pem"].get<std::string>());
    write(dir.path() / "bad-policy.json", R"({"premium": ["m"]})");
    const std::vector<std::string> base{ROUTER_EXE, "--port", "0", "--server-key", (dir.path() / "server.pem").string()};

    auto args = base;
    args.insert(args.end(), {"--host", "0.0.0.0"});
    auto r = run_process(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--insecure-http"), std::string::npos) << r.err;

    args = base;
    args.insert(args.end(), {"--tier-policy", (dir.path() / "bad-policy.json").string()});
    r = run_process(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("unknown tier 'premium'"), std::string::npos) << r.err;

    // A previous key alone would publish a new key per start that no client can pin.
    r = run_process({ROUTER_EXE, "--port", "0", "--previous-server-key", (dir.path() / "server.pem").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--previous-server-key needs --server-key"), std::string::npos) << r.err;

    args = base;
    args.insert(args.end(), {"--host", "0.0.0.0", "--insecure-http"});
    fs::create_directory(dir.path() / "log");
    BackgroundProcess router(args, dir.path() / "log");
    EXPECT_TRUE(router.first_line(std::chrono::seconds(30)).starts_with("http://0.0.0.0:"));
    EXPECT_EQ(router.stop(), 0) << router.stderr_text();
}

}  // namespace
}  // namespace ossara::testing
