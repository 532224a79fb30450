// GET of a 1 MiB body from a local server, plain and over TLS, with the library's client and
// with curl(1) fetching the same body from the same server (one curl process per fetch, as a
// script would run it). The server runs on threads of this program with a certificate for
// 127.0.0.1 made at start.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "mavo/debug.h"
#include "mavo/http_client.h"

namespace {

// The body is 1 << 20 = 1048576 bytes, which has to agree with the Content-Length text, with the
// size client_get checks and with the byte counts both benchmarks report.
const std::string g_reply = "HTTP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x');

// A null ctx selects plain HTTP. port stays 0 until start() has bound the listener.
struct Server {
    int port = 0;
    SSL_CTX* ctx = nullptr;
};

Server g_plain, g_tls;
std::string g_dir, g_ca;

// Runs on a thread of its own for each connection and owns fd, which it closes on both ways out.
// The SSL object belongs to this connection, while ctx is shared by all connections of the TLS
// server.
void serve_one(int fd, SSL_CTX* ctx)
{
    SSL* ssl = nullptr;
    if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    // Reads until the blank line that ends the request head, which may arrive in several pieces.
    // The request itself is not looked at, so any path gets the same reply.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        int n = ssl ? SSL_read(ssl, buf, sizeof(buf)) : int(recv(fd, buf, sizeof(buf), 0));
        if (n <= 0)
            break;
        head.append(buf, size_t(n));
    }
    // A write may take only part of the data, so sent is the offset of the next one: if the first
    // call accepts 400000 bytes, the second starts at byte 400000.
    size_t sent = 0;
    while (sent < g_reply.size()) {
        int n = ssl ? SSL_write(ssl, g_reply.data() + sent, int(g_reply.size() - sent))
                    : int(send(fd, g_reply.data() + sent, g_reply.size() - sent, MSG_NOSIGNAL));
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    if (ssl) {
        // Sends the TLS close notification before the socket closes, so the client can tell a
        // finished reply from a cut connection.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
}

// Binds to port 0 so that the kernel picks a free port, then reads it back with getsockname. The
// socket is already listening when this returns, so a client may connect before the accept thread
// first runs. s.ctx must be set before the call, because the thread gets a copy of the pointer.
void start(Server& s)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(lfd, 64);
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    SSL_CTX* ctx = s.ctx;
    // Both this thread and the connection threads are detached; the accept loop ends only with the
    // process.
    std::thread([lfd, ctx] {
        for (;;) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0)
                std::thread(serve_one, fd, ctx).detach();
        }
    }).detach();
}

// A self-signed certificate for 127.0.0.1, trusted by the client through PELOR_HTTPS_CA_FILE.
SSL_CTX* make_tls_context()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Subject and issuer are the same name and the key signs its own certificate, so the one PEM
    // file serves as the CA for the server that presents it.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Each entry is split at its first '=', so the second gives the name basicConstraints and the
    // value critical,CA:TRUE. The IP entry is needed because clients connect by address, not by
    // host name.
    for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
        std::string e = ext;
        size_t eq = e.find('=');
        X509_EXTENSION* x = X509V3_EXT_conf(nullptr, &v3, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
        // X509_add_ext stores a copy, so the extension is freed here.
        X509_add_ext(cert, x, -1);
        X509_EXTENSION_free(x);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = fopen(g_ca.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// Each benchmark calls this, and the framework may call a benchmark function several times while
// it settles the iteration count; the flag keeps the servers and the certificate to one set per
// process.
void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // SSL_write has no counterpart to MSG_NOSIGNAL, so a client that closes early would otherwise
    // kill the whole program.
    signal(SIGPIPE, SIG_IGN);
    MAVO::log.set_level(PELOR_LOG_WARN);
    char tmpl[] = "/tmp/http-client-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_ca = g_dir + "/ca.pem";
    // Has to precede start(g_tls), which copies the context pointer.
    g_tls.ctx = make_tls_context();
    start(g_plain);
    start(g_tls);
    setenv("PELOR_HTTPS_CA_FILE", g_ca.c_str(), 1);
}

void client_get(benchmark::State& state, bool tls)
{
    setup();
    const Server& s = tls ? g_tls : g_plain;
    for (auto _ : state) {
        // A new client per iteration puts the connection, and with TLS the handshake, inside the
        // measured time, as a new curl process does on the other side.
        MAVO::Http::Client client("127.0.0.1", std::to_string(s.port), PELOR_LOG_INFO);
        if (tls)
            client.set_ssl();
        std::vector<char> body;
        if (client.get("/", body, true) != 0 || body.size() != (1u << 20))
            state.SkipWithError("GET failed");
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}

void curl_get(benchmark::State& state, bool tls)
{
    setup();
    const Server& s = tls ? g_tls : g_plain;
    std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port) + "/";
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            // With -f an HTTP error becomes a nonzero exit status, which the parent checks. The
            // plain variant asks for HTTP/1.0 with -0, and the TLS one is held to version 1.2.
            if (tls)
                execlp("curl", "curl", "-s", "-f", "--tlsv1.2", "--tls-max", "1.2", "--cacert", g_ca.c_str(), "-o",
                       "/dev/null", url.c_str(), static_cast<char*>(nullptr));
            else
                execlp("curl", "curl", "-s", "-f", "-0", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit leaves the parent's buffered output and exit
            // handlers alone, and 127 makes the parent report the failure.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}

void BM_ClientGetPlain(benchmark::State& state) { client_get(state, false); }
void BM_ClientGetTls(benchmark::State& state) { client_get(state, true); }
void BM_CurlGetPlain(benchmark::State& state) { curl_get(state, false); }
void BM_CurlGetTls(benchmark::State& state) { curl_get(state, true); }

BENCHMARK(BM_ClientGetPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGetPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientGetTls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGetTls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
