#include "ui/HostLookup.h"

#include <system_error>
#include <thread>
#include <utility>

#include "capture/NetSocket.h"

HostLookup::HostLookup(QObject* parent) : QObject(parent), link(std::make_shared<Link>()) {
    link->receiver = this;
    limitTimer.setSingleShot(true);
    connect(&limitTimer, &QTimer::timeout, this, [this] { Deliver(current, QString()); });
}

HostLookup::~HostLookup() {
    // After this no thread posts to this object; answers posted before are dropped with it.
    std::lock_guard<std::mutex> guard(link->lock);
    link->receiver = nullptr;
}

void HostLookup::Start(std::shared_ptr<NetSocket> service, const std::string& hostName,
                       std::chrono::milliseconds limit) {
    Cancel();
    running = true;
    name = QString::fromStdString(hostName);
    const std::uint64_t lookup = ++current;
    limitTimer.start(limit);
    try {
        StartThread(std::move(service), hostName, lookup);
    } catch (const std::system_error&) {
        // No thread to be had: the name is not resolved, said as for a resolver that fails.
        QMetaObject::invokeMethod(
            this, [this, lookup] { Deliver(lookup, QString()); }, Qt::QueuedConnection);
    }
}

void HostLookup::StartThread(std::shared_ptr<NetSocket> service, const std::string& hostName,
                             std::uint64_t lookup) {
    std::thread([link = link, service = std::move(service), hostName, lookup] {
        const QString address = QString::fromStdString(service->AddressOf(hostName));
        // Posting under the lock: the receiver cannot go while the answer is queued to it.
        std::lock_guard<std::mutex> guard(link->lock);
        if (HostLookup* receiver = link->receiver) {
            QMetaObject::invokeMethod(
                receiver, [receiver, lookup, address] { receiver->Deliver(lookup, address); },
                Qt::QueuedConnection);
        }
    }).detach();
}

void HostLookup::Cancel() {
    ++current;
    running = false;
    limitTimer.stop();
}

void HostLookup::Deliver(std::uint64_t lookup, const QString& address) {
    if (!running || lookup != current) {
        return;
    }
    running = false;
    limitTimer.stop();
    emit Finished(name, address);
}
