/*
 * Helpers start a program with posix_spawn, collect its standard output through a pipe and pick
 * "name=value" lines out of that text. DevstackProcess keeps one server child alive for the
 * lifetime of the object. Its constructor asks for port 0 on all three listeners and then blocks
 * in readUntilReady until the child prints "ready=1", so the port and URL getters can parse the
 * collected output afterwards. control() builds a loopback URL from the control port and sends the
 * request through httpRequest, which uses libcurl. The destructor sends SIGTERM, reaps the child,
 * and deletes the data folder only when the object created it.
 */
#pragma once

// Starts the real suvento-devstack on free loopback ports with a fresh data
// folder, reads the ports it prints, and stops it again. Header-only so any
// test folder can use it (include "tools/devstack/DevstackProcess.h" with the
// tests folder on the include path, and depend on suvento-devstack).

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared so that posix_spawn can hand each child this process's current environment.
extern char **environ;

namespace devstack_test {

inline std::string devstackProgram()
{
    // SUVENTO_BINARY_DIR must be defined by the build, and the program is expected at this fixed
    // place below it.
    return std::string(SUVENTO_BINARY_DIR) + "/tools/devstack/suvento-devstack";
}

inline std::string makeTempDir(const std::string &tag)
{
    // mkdtemp overwrites the trailing six X characters in place, so after the call the buffer of
    // pattern holds the path of the folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / ("suvento-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs a program to its end; returns its exit status and its standard output.
inline int runProgram(const std::vector<std::string> &args, std::string *out = nullptr)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, and the child closes its copy
    // of the read end. The read loop below therefore sees end of file once the child exits.
    // Standard error is not captured.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args must be non-empty and args[0] must be a usable
    // path to the program.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its own write end before reading, or read() would never return 0 and
    // the loop would not end.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    // All output is drained before waitpid, so a child that writes more than the pipe can buffer
    // is never left blocked while the parent waits for it to exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    // A child killed by a signal reports -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of a "name=value" line of a program's output.
inline std::string lineValue(const std::string &text, const std::string &name)
{
    // Only a line that starts with the key matches, and the first match wins. For example, with
    // text "api-port=8443\nready=1\n" and name "api-port", the result is "8443". The "=" in the
    // key keeps "api-port-x=1" from matching. A name that never appears gives an empty string, and
    // a trailing CR stays in the value.
    const std::string key = name + "=";
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return {};
}

struct HttpResult
{
    long status = 0;
    std::string body;
};

inline size_t appendTo(char *p, size_t s, size_t n, void *u)
{
    // This is libcurl's write callback. Returning s * n tells curl that every byte was taken; any
    // other value would make the transfer fail.
    static_cast<std::string *>(u)->append(p, s * n);
    return s * n;
}

// A plain HTTP request to the control endpoint.
inline HttpResult httpRequest(const std::string &method, const std::string &url, const std::string &body = {})
{
    CURL *c = curl_easy_init();
    HttpResult r;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Stops libcurl from using signals, which matters in a test program that runs other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_slist *h = nullptr;
    // Only POST sends a body and the JSON content type; any other method sends the bare request.
    if (method == "POST") {
        h = curl_slist_append(h, "Content-Type: application/json");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        // Passing the size explicitly means the body's length is not taken from strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    const CURLcode code = curl_easy_perform(c);
    // The status is read even after a failed transfer, in which case it stays 0. The header list
    // and handle are freed before the error is thrown.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    if (code != CURLE_OK)
        throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(code));
    return r;
}

class DevstackProcess
{
public:
    // An empty dataDir makes a fresh temporary folder that this object owns and removes. A given
    // folder is used and kept.
    explicit DevstackProcess(std::vector<std::string> extra = {}, std::string dataDir = {})
        : m_dataDir(dataDir.empty() ? makeTempDir("devstack") : dataDir), m_ownsDir(dataDir.empty())
    {
        std::vector<std::string> args = {devstackProgram(), "serve",         "--data",          m_dataDir,
                                         "--api-port",      "0",             "--status-port",   "0",
                                         "--control-port",  "0"};
        // The extra options come after the defaults. Because the program's parser keeps the last
        // value of a repeated option, extra can override any of these ports.
        args.insert(args.end(), extra.begin(), extra.end());
        int pipefd[2];
        if (pipe(pipefd) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipefd[0]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The write end is closed here for the same end-of-file reason as in runProgram. The read
        // end stays open in m_fd for the object's lifetime.
        close(pipefd[1]);
        if (rc != 0) {
            close(pipefd[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        m_fd = pipefd[0];
        readUntilReady();
    }

    ~DevstackProcess()
    {
        // m_pid is positive only after a successful spawn.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
        if (m_ownsDir) {
            std::error_code ec;
            std::filesystem::remove_all(m_dataDir, ec);
        }
    }

    DevstackProcess(const DevstackProcess &) = delete;
    DevstackProcess &operator=(const DevstackProcess &) = delete;

    // Values come from m_output, which holds only what was read up to the "ready=1" line. The port
    // getters call std::stoi, which throws when a line is missing and the value is empty.
    std::string value(const std::string &name) const { return lineValue(m_output, name); }
    int apiPort() const { return std::stoi(value("api-port")); }
    int statusPort() const { return std::stoi(value("status-port")); }
    int controlPort() const { return std::stoi(value("control-port")); }
    std::string caFile() const { return value("ca-file"); }
    std::string baseUrl() const { return value("api-base-url"); }
    const std::string &dataDir() const { return m_dataDir; }
    pid_t pid() const { return m_pid; }

    HttpResult control(const std::string &method, const std::string &path, const std::string &body = {}) const
    {
        // path is appended as given, right after the port.
        return httpRequest(method, "http://127.0.0.1:" + std::to_string(controlPort()) + path, body);
    }

private:
    void readUntilReady()
    {
        // One 60-second deadline covers the whole startup, however many reads it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[1024];
        while (m_output.find("ready=1\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw std::runtime_error("devstack did not become ready: " + m_output);
            pollfd p{m_fd, POLLIN, 0};
            // A poll timeout or interruption goes back to the loop test, which then either finds
            // the deadline passed or polls again with the time that remains.
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            const ssize_t n = read(m_fd, buf, sizeof buf);
            // A read of 0 means the child closed its output, usually because it exited, before it
            // printed the ready line. The message includes everything it printed so far.
            if (n <= 0)
                throw std::runtime_error("devstack ended early: " + m_output);
            m_output.append(buf, size_t(n));
        }
    }

    std::string m_dataDir;
    bool m_ownsDir;
    pid_t m_pid = -1;
    int m_fd = -1;
    // Holds the child's startup output, appended across reads, and is the source for every value()
    // lookup.
    std::string m_output;
};

}  // namespace devstack_test
