#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <nlohmann/json.hpp>

namespace Vantrel::Testing {

// A scripted HTTPS server on 127.0.0.1 (tests/fixtures/https_server.py) with
// a certificate authority of its own, made when it starts. The names
// "localhost" and "vm" both reach it, which gives tests two hosts.
class LocalHttpsServer {
public:
    LocalHttpsServer();
    ~LocalHttpsServer();

    int Port() const { return port_; }
    // "host:port", as a host setting of the catalogue takes it.
    QString Authority(const QString& host = "localhost") const;
    QUrl Url(const QString& pathAndQuery, const QString& host = "localhost") const;

    // The authority that signed the server's certificate.
    QList<QSslCertificate> Authorities() const;

    // Replaces the route table (see the script for a route's members).
    void SetRoutes(const nlohmann::json& routes);
    // Adds or replaces one route.
    void Route(const QString& path, const nlohmann::json& route);

    // The requests served since the last ClearRequests, oldest first:
    // {"path", "headers"}.
    QList<nlohmann::json> Requests() const;
    void ClearRequests();

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
    nlohmann::json routes_ = nlohmann::json::object();
};

// A fixture whose tests share one server for the whole suite; each test
// begins with no routes and no requests.
class SharedHttpsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new LocalHttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        server_->SetRoutes(nlohmann::json::object());
        server_->ClearRequests();
    }

    static inline LocalHttpsServer* server_ = nullptr;
};

}  // namespace Vantrel::Testing
