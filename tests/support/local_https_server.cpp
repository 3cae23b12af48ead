/*
 * Runs the https_server.py fixture as a child process serving from a temporary folder, and talks
 * to it only through files in that folder. The constructor blocks until the server prints its
 * "PORT n" line, then writes an empty routes table. Route merges into the cached routes_ and
 * rewrites the whole table through SetRoutes. Requests reads the server's log, and Authorities
 * reads its CA from ca.pem.
 */
#include "support/local_https_server.h"

#include <cstdio>
#include <stdexcept>

#include <QDeadlineTimer>
#include <QFile>

#include "support/test_support.h"

namespace Vantrel::Testing {

LocalHttpsServer::LocalHttpsServer() {
    // Only the server's standard output is read here, and its standard error goes to the test's
    // own output, so the port line arrives on its own.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("python3", {FixturesDir() + "/https_server.py", dir_.path()});
    if (!process_.waitForStarted(30000)) throw std::runtime_error("the test server did not start");
    QDeadlineTimer deadline(60000);
    // One 60-second deadline covers every wait, so partial output without a newline cannot extend
    // it.
    while (!process_.canReadLine()) {
        if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime())))
            throw std::runtime_error("the test server did not report its port");
    }
    const QByteArray line = process_.readLine().trimmed();
    if (!line.startsWith("PORT ")) throw std::runtime_error("the test server said " + line.toStdString());
    // "PORT 8443" gives 8443 after the five-character prefix.
    port_ = line.mid(5).toInt();
    // The routes file exists from the start, empty, before any test sets routes.
    SetRoutes(nlohmann::json::object());
}

LocalHttpsServer::~LocalHttpsServer() {
    // Killing the process and then waiting up to five seconds reaps it before the temporary folder
    // goes.
    process_.kill();
    process_.waitForFinished(5000);
}

QString LocalHttpsServer::Authority(const QString& host) const {
    return host + ":" + QString::number(port_);
}

QUrl LocalHttpsServer::Url(const QString& pathAndQuery, const QString& host) const {
    return QUrl("https://" + Authority(host) + pathAndQuery);
}

QList<QSslCertificate> LocalHttpsServer::Authorities() const {
    return QSslCertificate::fromPath(dir_.filePath("ca.pem"));
}

void LocalHttpsServer::SetRoutes(const nlohmann::json& routes) {
    routes_ = routes;
    // Written beside and moved over, so that the server never reads half a table.
    const QString path = dir_.filePath("routes.json");
    WriteFile(path + ".tmp", QByteArray::fromStdString(routes_.dump()));
    std::rename(QFile::encodeName(path + ".tmp").constData(), QFile::encodeName(path).constData());
}

void LocalHttpsServer::Route(const QString& path, const nlohmann::json& route) {
    // The copy leaves routes_ unchanged until SetRoutes stores the merged table.
    nlohmann::json routes = routes_;
    routes[path.toStdString()] = route;
    SetRoutes(routes);
}

void LocalHttpsServer::ClearRequests() {
    // Truncates the log, so Requests then returns only later requests.
    WriteFile(dir_.filePath("requests.jsonl"), {});
}

QList<nlohmann::json> LocalHttpsServer::Requests() const {
    QList<nlohmann::json> requests;
    for (const QByteArray& line : ReadFile(dir_.filePath("requests.jsonl")).split('\n'))
        if (!line.isEmpty()) requests.append(nlohmann::json::parse(line.toStdString()));
    return requests;
}

}  // namespace Vantrel::Testing
