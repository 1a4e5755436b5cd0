// Runs a queued HTTP client on a network thread of its own for one test and keeps what it hands to its subclass.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "directory/webClient.h"
#include "net/threadedRunner.h"

namespace clientTest {

// What the client reported; shared with the test because the runner deletes the client.
struct outcome {
    std::mutex lock;
    std::vector<webClient::request> answered;
    std::vector<webClient::response> responses;
    std::vector<std::pair<webClient::request, bool>> failures; // request, given up

    std::size_t answers() {
        std::lock_guard<std::mutex> g(lock);
        return responses.size();
    }
    std::size_t givenUp() {
        std::lock_guard<std::mutex> g(lock);
        std::size_t n = 0;
        for (const auto &f : failures)
            n += f.second ? 1 : 0;
        return n;
    }
};

class recordingClient : public webClient {
public:
    recordingClient(std::shared_ptr<outcome> out, std::size_t maxBody = 1 << 20)
        : webClient("[TEST] ", maxBody), m_out(out) {}
    std::string name() const override { return "recordingClient"; }

protected:
    void gotResponse(const request &r, const response &answer) override {
        std::lock_guard<std::mutex> g(m_out->lock);
        m_out->answered.push_back(r);
        m_out->responses.push_back(answer);
    }
    void gotFailure(const request &r, bool givenUp) override {
        std::lock_guard<std::mutex> g(m_out->lock);
        m_out->failures.emplace_back(r, givenUp);
    }

private:
    std::shared_ptr<outcome> m_out;
};

// A network thread holding one client; stops and deletes it at the end.
class runningClient {
public:
    explicit runningClient(webClient *client) : m_client(client) {
        m_runner.start();
        m_runner.addRunnable(client);
    }
    ~runningClient() {
        m_runner.stop(true);
        m_runner.join();
    }
    webClient &client() { return *m_client; }

private:
    threadedRunner m_runner;
    webClient *m_client; // owned by m_runner
};

// Polls until done() holds, at most limit.
template <class Done> bool waitFor(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline webClient::request post(int port, const std::string &body, int key = 0, int cmd = 0) {
    webClient::request r;
    r.method = 1;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = "/yp2";
    r.body.assign(body.begin(), body.end());
    r.contentType = "text/xml";
    r.key = key;
    r.cmd = cmd;
    return r;
}

inline std::string text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace clientTest
