/*
 * Keeps one broker connection alive on a network thread and feeds it from a bounded queue on a
 * second thread. enqueue() puts messages and tasks into queue_, pump() hands the front one to
 * libmosquitto while the link is up and the window has room, and on_publish() frees a window slot
 * at the acknowledgement. One mutex guards the queue, the counters and the connection flags, and
 * one condition variable wakes all waiters. The callbacks take that mutex themselves, so it is
 * released around library calls that can run them and around the caller's own functions. A stop
 * ends the pump first, since acknowledgements still need the network thread.
 */
#include "mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// Messages handed to libmosquitto and not yet acknowledged; the rest wait in the backlog,
// where they are counted and bounded.
constexpr std::size_t kWindow = 32;

// Each client's start() comes through here, possibly from several threads; call_once makes the
// later ones wait until the library's global set-up is complete.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Gives one decimal: 1500 ms becomes "1.5 s".
std::string seconds_text(std::chrono::steady_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
    return buf;
}

// CONNACK codes of MQTT 3.1.1: 4 is a bad user name or password, 5 is not authorized. The codes
// fit because start() fixes that protocol version.
bool login_refusal(int rc) { return rc == 4 || rc == 5; }

// The first answer of a broker that hung up on a plain MQTT connect: a TLS listener resets
// a connection whose first bytes are no TLS handshake.
constexpr int kHungUpOnPlain = -1000;

// The one measure for queued_bytes_. Adding and taking off must use the same sum, or the unsigned
// total would drift or wrap: a 20-byte topic with an 80000-byte payload counts 80020 both ways.
std::size_t bytes_of(const MqttClient::Message& m) { return m.topic.size() + m.payload.size(); }

}  // namespace

// Only stores the settings; the library handle and both threads come into being in start().
MqttClient::MqttClient(MqttSettings settings, std::string client_id, std::string who, Print print)
    : settings_(std::move(settings)),
      client_id_(std::move(client_id)),
      who_(std::move(who)),
      print_(std::move(print)) {}

// A std::thread destroyed while joinable ends the process, so a client still running is stopped
// first, with no time to drain. The handle goes last because both threads use it; after a start()
// that failed before the threads, it is all there is to release.
MqttClient::~MqttClient() {
    if (pump_.joinable() || net_.joinable()) stop({}, std::chrono::milliseconds(0));
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

// Only remembered here: the will travels inside the CONNECT packet, so start() has to hand it over
// before connecting. An empty topic means no will.
void MqttClient::set_will(const std::string& topic, const std::string& payload) {
    will_topic_ = topic;
    will_payload_ = payload;
}

// Stored without the lock, and both threads later read it without one, so it has to be set before
// start(). The same holds for on_connected() and subscribe().
void MqttClient::on_change(std::function<void()> changed) { changed_ = std::move(changed); }

void MqttClient::on_connected(std::function<void()> connected) {
    connected_hook_ = std::move(connected);
}

void MqttClient::subscribe(const std::string& topic, Receive receive) {
    subscriptions_.emplace_back(topic, std::move(receive));
}

bool MqttClient::start(std::chrono::milliseconds wait, std::string& error) {
    init_library();
    const std::string broker = settings_.url.text();
    // The second argument asks for a clean session: the broker forgets the subscriptions at a
    // disconnect, which is why on_connect() asks for them again. The last one comes back to the
    // static callbacks as self_ptr.
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = who_ + ": cannot make an MQTT client: " + std::strerror(errno);
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
    mosquitto_log_callback_set(mosq_, &MqttClient::on_log);
    // Published from the backlog's thread while the network thread reads and writes.
    mosquitto_threaded_set(mosq_, true);
    // An empty password is passed as null, so the login carries a user name and no password field
    // rather than an empty one.
    if (!settings_.user.empty() &&
        mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = who_ + ": the user name is not one MQTT can carry";
        return false;
    }
    // QoS 1 and retained, so a subscriber that arrives after the connection died still finds it.
    if (!will_topic_.empty() &&
        mosquitto_will_set(mosq_, will_topic_.c_str(), static_cast<int>(will_payload_.size()),
                           will_payload_.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        error = who_ + ": cannot set the last will on " + will_topic_;
        return false;
    }
    if (settings_.url.tls) {
        const char* cert = settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str();
        const char* key = settings_.key_file.empty() ? nullptr : settings_.key_file.c_str();
        int rc = MOSQ_ERR_SUCCESS;
        // Without a CA file the system's certificate store decides whom to trust. A client
        // certificate is independent of that choice and is passed on in both branches.
        if (settings_.ca_file.empty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc == MOSQ_ERR_SUCCESS && cert != nullptr)
                rc = mosquitto_tls_set(mosq_, nullptr, nullptr, cert, key, nullptr);
        } else {
            rc = mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, cert, key, nullptr);
        }
        // The 1 demands that the broker's certificate be verified; the two nulls leave the TLS
        // version and the ciphers at the library's defaults.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = who_ + ": cannot use the TLS files (--mqtt-ca, --mqtt-cert, --mqtt-key): " +
                    mosquitto_strerror(rc) + " (are they there and readable?)";
            return false;
        }
    }

    // Cleared before the call and copied right after it, because later library or system calls may
    // overwrite errno before the message is built.
    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                           settings_.keepalive_s);
    const int connect_errno = errno;
    std::string unreachable;
    // A system error such as a refused connection only marks the broker as unreachable and the
    // start goes on. A host name that does not resolve or a TLS set-up that fails ends it, before
    // any thread exists.
    if (rc == MOSQ_ERR_ERRNO) {
        unreachable = std::strerror(connect_errno);
    } else if (rc == MOSQ_ERR_EAI) {
        error = who_ + ": cannot find the broker's host " + settings_.url.host;
        return false;
    } else if (rc == MOSQ_ERR_TLS) {
        error = who_ + ": TLS to " + broker + " cannot start: " +
                (last_log_error_.empty() ? mosquitto_strerror(rc) : last_log_error_);
        return false;
    } else if (rc != MOSQ_ERR_SUCCESS) {
        unreachable = mosquitto_strerror(rc);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        down_since_ = std::chrono::steady_clock::now();
    }
    // Not libmosquitto's own thread: that one ends for good on a TLS or protocol error
    // (a broker that wants a client certificate, one restarted mid-handshake).
    net_ = std::thread([this] { network(); });
    pump_ = std::thread([this] { pump(); });

    // Sleeps until the broker answers, the network thread reports why it could not connect, or the
    // wait runs out. A connect that already failed above is not waited for.
    std::unique_lock<std::mutex> lock(mutex_);
    if (unreachable.empty())
        cv_.wait_for(lock, wait, [this] { return answered_ || !unreachable_.empty(); });
    if (unreachable.empty() && !answered_) unreachable = unreachable_;
    // Copied while the lock is held, since both threads go on changing these members while the
    // messages below are put together.
    const bool answered = answered_;
    const int answer = answered ? first_answer_ : 0;
    const bool connected = connected_;
    const std::string log_error = last_log_error_;
    if (!unreachable.empty()) down_reported_ = true;
    lock.unlock();
    // The sign tells the kinds apart: above 0 is a CONNACK refusal, below 0 a TLS failure, and the
    // plain hang-up has its own value, which is negative too and so must be tested first. For
    // example, 5 reads as a refusal with the login hint.
    if (answered && answer != 0) {
        if (answer == kHungUpOnPlain) {
            error = who_ + ": " + broker +
                    " hung up before it answered the MQTT connect, as a broker that speaks "
                    "only TLS does: use an mqtts:// URL";
        } else if (answer > 0) {
            error = who_ + ": " + broker +
                    " refused the connection: " + mosquitto_connack_string(answer) +
                    (login_refusal(answer) ? " (check --mqtt-user and --mqtt-password-file)" : "");
        } else {
            error = who_ + ": TLS to " + broker + " failed: " +
                    (log_error.empty() ? std::string("the broker hung up before it answered")
                                       : log_error) +
                    " (check --mqtt-ca, --mqtt-cert and --mqtt-key)";
        }
        // Both threads are running by now and would keep retrying, so they are ended before the
        // failure is returned. The handle stays for the destructor.
        stop({}, std::chrono::milliseconds(0));
        return false;
    }
    if (!connected)
        print_(who_ + ": " + broker + " not reachable yet (" +
               (unreachable.empty() ? "no answer within " + seconds_text(wait) : unreachable) +
               "); trying again with a growing delay, messages wait in the backlog\n");
    return true;
}

void MqttClient::on_connect(mosquitto* mosq, void* self_ptr, int rc) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Only the first answer is kept, as start() judges by it; a refusal at a later reconnect
        // must not replace it.
        if (!self->answered_) {
            self->answered_ = true;
            self->first_answer_ = rc;
        }
        if (rc == 0) {
            self->connected_ = true;
            self->attempts_ = 0;
            const auto down = std::chrono::steady_clock::now() - self->down_since_;
            // The count rises on every good connect. Later ones get a line only if the loss or a
            // refusal was reported, so that each "connected again" has something before it.
            if (self->connects_++ == 0)
                line = self->who_ + ": connected to " + self->settings_.url.text() + "\n";
            else if (self->down_reported_ || self->last_refusal_ != 0)
                line = self->who_ + ": connected again to " + self->settings_.url.text() +
                       " after " + seconds_text(down) + "; " +
                       std::to_string(self->queued_messages_ + self->inflight_) +
                       " message(s) waiting\n";
            self->down_reported_ = false;
            self->last_refusal_ = 0;
        } else if (rc != self->last_refusal_ && self->connects_ > 0) {
            self->last_refusal_ = rc;
            line = self->who_ + ": " + self->settings_.url.text() +
                   " refuses the connection: " + mosquitto_connack_string(rc) + "; trying again\n";
        }
        // Wakes start(), which waits for the answer, and pump(), which may send again now that
        // connected_ is true.
        self->cv_.notify_all();
    }
    // The subscriptions go out before the connected hook runs, so an answer provoked by what the
    // hook publishes finds them already asked for. The lock is free here, so the hook may call
    // publish() or counts().
    if (rc == 0)
        for (const auto& s : self->subscriptions_)
            mosquitto_subscribe(mosq, nullptr, s.first.c_str(), 1);
    if (!line.empty()) self->print_(line);
    if (rc == 0 && self->connected_hook_) self->connected_hook_();
    if (self->changed_) self->changed_();
}

void MqttClient::on_disconnect(mosquitto*, void* self_ptr, int rc) {
    // Read first of all: went_down() needs the value of the failed call, and taking the lock or
    // building strings could change it.
    const int error_number = errno;
    auto* self = static_cast<MqttClient*>(self_ptr);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        line = self->went_down(rc, error_number);
    }
    if (!line.empty()) self->print_(line);
    if (self->changed_) self->changed_();
}

std::string MqttClient::went_down(int rc, int error_number) {
    const bool was = connected_;
    connected_ = false;
    // Over TLS, a broker that hangs up before it answers the first connect did not take
    // the handshake (a client certificate it wants, say): trying again will not mend it.
    // The library tells an alert from the broker as one of its own errors, or, when the
    // alert comes while it reads (TLS 1.3 checks the client's certificate after the
    // client is done), as EPROTO or a reset connection.
    const bool handshake_refused =
        rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_CONN_LOST ||
        (rc == MOSQ_ERR_ERRNO && (error_number == EPROTO || error_number == ECONNRESET));
    // Stored negative so that start() cannot take it for a CONNACK code. Setting answered_ ends
    // its wait at once instead of after the full timeout.
    if (!answered_ && settings_.url.tls && handshake_refused) {
        answered_ = true;
        first_answer_ = -MOSQ_ERR_TLS;
    }
    // Over plain MQTT the same hang-up, before the first answer ever, is a TLS listener's:
    // it will never answer a plain connect.
    const bool reset = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL ||
                       (rc == MOSQ_ERR_ERRNO && error_number == ECONNRESET);
    if (!answered_ && connects_ == 0 && !settings_.url.tls && reset) {
        answered_ = true;
        first_answer_ = kHungUpOnPlain;
    }
    cv_.notify_all();
    // One loss can arrive twice, from on_disconnect() and from the loop's return code in
    // network(). The second finds connected_ already false and stays silent, and down_since_ keeps
    // the first moment.
    if (!was) return "";
    down_since_ = std::chrono::steady_clock::now();
    // A clean disconnect or a stop under way is expected and gets no line.
    if (rc == 0 || stopping_) return "";
    down_reported_ = true;
    return who_ + ": connection to " + settings_.url.text() + " lost (" + why_down(rc) +
           "); trying again with a growing delay\n";
}

// Holds the lock except around library calls and callbacks, so net_stop_ is read under it at each
// turn.
void MqttClient::network() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!net_stop_) {
        lock.unlock();
        // A publish from another thread wakes the wait (libmosquitto's socket pair), and
        // so does the broker: the timeout only bounds how late a stop is seen. A site's
        // hundreds of connections, each waking ten times a second, kept a tenth of a
        // core busy between rounds.
        const int rc = mosquitto_loop(mosq_, 1000, 1);
        const int error_number = errno;
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS) continue;
        std::string line = went_down(rc, error_number);
        // Before the first answer this is how start() learns of a failed connect without sitting
        // out its wait. Only the first reason is kept.
        if (!answered_ && unreachable_.empty()) {
            unreachable_ = why_down(rc);
            cv_.notify_all();
        }
        if (!line.empty()) {
            lock.unlock();
            print_(line);
            if (changed_) changed_();
            lock.lock();
        }
        // 1, 2, 4 ... seconds between attempts, up to the most allowed.
        const int delay = std::min(settings_.reconnect_max_s, 1 << std::min(attempts_, 5));
        ++attempts_;
        // Waiting on the condition instead of sleeping lets a stop cut the delay short; other
        // notifications leave the predicate false and the wait goes on.
        cv_.wait_for(lock, std::chrono::seconds(delay), [this] { return net_stop_; });
        if (net_stop_) break;
        lock.unlock();
        // A failure shows in the next pass of the loop.
        mosquitto_reconnect_async(mosq_);
        lock.lock();
    }
}

// At QoS 1 this is the broker's acknowledgement, not the mere sending. The freed slot lets pump()
// go on when the window was full, and lets a draining stop see zero.
void MqttClient::on_publish(mosquitto*, void* self_ptr, int) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->inflight_ > 0) --self->inflight_;
        ++self->published_;
        self->cv_.notify_all();
    }
    if (self->changed_) self->changed_();
}

// Runs on the network thread, so a slow receiver holds up acknowledgements and keepalives as well.
void MqttClient::on_message(mosquitto*, void* self_ptr, const mosquitto_message* m) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    if (m == nullptr || m->topic == nullptr || m->retain) return;
    const std::string topic = m->topic;
    // The payload is bytes with a length and no terminating zero; an empty message may come with a
    // null pointer.
    const std::string payload(static_cast<const char*>(m->payload),
                              m->payload == nullptr ? 0 : static_cast<std::size_t>(m->payloadlen));
    // Topics are compared as plain text, so a filter with + or # would match no incoming topic
    // here. Two subscriptions to the same topic both get the message.
    for (const auto& s : self->subscriptions_)
        if (s.first == topic) s.second(topic, payload);
}

// The library may call this from inside its own functions on whichever thread made the call. It
// takes the mutex, so such a call made with the mutex held would deadlock.
void MqttClient::on_log(mosquitto*, void* self_ptr, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
    auto* self = static_cast<MqttClient*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->last_log_error_ = text;
    // A handshake that fails before the broker ever answered ends the network thread
    // without a word to the callbacks: the log is where it shows.
    if (!self->answered_ && std::strncmp(text, "OpenSSL Error", 13) == 0) {
        self->answered_ = true;
        self->first_answer_ = -MOSQ_ERR_TLS;
        self->cv_.notify_all();
    }
}

// Trailing dots and newlines go because the text is set inside brackets in a longer line. For TLS
// the library's own text says little, so the last logged error is added.
std::string MqttClient::why_down(int rc) const {
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    if (rc == MOSQ_ERR_TLS && !last_log_error_.empty()) why += ": " + last_log_error_;
    return why;
}

// An item whose task is empty is a message; that test tells the two apart throughout the queue.
void MqttClient::publish(Message message) {
    Item item;
    item.message = std::move(message);
    enqueue(std::move(item));
}

void MqttClient::run_task(std::function<void()> task) {
    Item item;
    item.task = std::move(task);
    enqueue(std::move(item));
}

// The iterator is taken by value because callers pass the one stored in waiting_, which is erased
// here. The sizes are taken off before the item is destroyed, and the waiting_ entry goes only if
// it points at this very item.
void MqttClient::forget(std::list<Item>::iterator it) {
    if (!it->task) {
        --queued_messages_;
        queued_bytes_ -= bytes_of(it->message);
        if (it->message.superseded_by_later) {
            const auto w = waiting_.find(it->message.topic);
            if (w != waiting_.end() && w->second == it) waiting_.erase(w);
        }
    }
    queue_.erase(it);
}

void MqttClient::enqueue(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the pump is told to stop nothing would take the item out again: a message counts as
    // dropped, a task is discarded without running.
    if (pump_stop_) {
        if (!item.task) ++dropped_;
        return;
    }
    if (!item.task) {
        const Message& m = item.message;
        // The older snapshot leaves before the limits are checked, so its room counts for the new
        // one. The replacement joins the end of the queue, not the old one's place.
        if (m.superseded_by_later) {
            const auto w = waiting_.find(m.topic);
            if (w != waiting_.end()) {
                forget(w->second);
                ++superseded_;
            }
        }
        const std::size_t size = bytes_of(m);
        // Full by count or by bytes (a full document is some 80 kB): the oldest message
        // makes room, a series (history, answers) before the snapshots, so that the newest
        // of every topic stays.
        while (queued_messages_ >= settings_.backlog ||
               (queued_messages_ > 0 && queued_bytes_ + size > settings_.backlog_bytes)) {
            // Tasks are skipped: they take no room in the limits. With 3 messages allowed and A
            // (snapshot), B (series), C (snapshot) waiting, a new D pushes out B; without B it
            // would push out A.
            auto old = std::find_if(queue_.begin(), queue_.end(), [](const Item& i) {
                return !i.task && !i.message.superseded_by_later;
            });
            if (old == queue_.end())
                old = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Item& i) { return !i.task; });
            ++dropped_;
            // No message is left to evict, which happens with a backlog of 0: the new message
            // itself is the one just counted as dropped. One larger than the byte limit is still
            // taken, once the queue holds no other message.
            if (old == queue_.end()) return;
            forget(old);
        }
        ++queued_messages_;
        queued_bytes_ += size;
    }
    // The topic is copied before the item is moved away, as it is needed afterwards as the key.
    // List iterators stay valid while other items come and go, so waiting_ can keep them.
    const bool snapshot = !item.task && item.message.superseded_by_later;
    const std::string topic = snapshot ? item.message.topic : std::string();
    queue_.push_back(std::move(item));
    if (snapshot) waiting_[topic] = std::prev(queue_.end());
    cv_.notify_all();
}

void MqttClient::pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A task at the front runs even without a broker, but messages ahead of it hold it back
        // until they are sent, replaced or evicted. That keeps the order run_task() relies on.
        cv_.wait(lock, [this] {
            return pump_stop_ || (!queue_.empty() &&
                                  (queue_.front().task || (connected_ && inflight_ < kWindow)));
        });
        if (pump_stop_) break;
        // From here the snapshot is on its way and can no longer be replaced, so its entry must go
        // before the item does, or waiting_ would point into freed memory.
        if (!queue_.front().task && queue_.front().message.superseded_by_later) {
            const auto w = waiting_.find(queue_.front().message.topic);
            if (w != waiting_.end() && w->second == queue_.begin()) waiting_.erase(w);
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (item.task) {
            // Unlocked, so that a task may publish or queue another task, and a slow one does not
            // block the callers of publish().
            lock.unlock();
            item.task();
            lock.lock();
            continue;
        }
        --queued_messages_;
        queued_bytes_ -= bytes_of(item.message);
        // Counted before the call, because the acknowledgement can reach on_publish() on the other
        // thread before mosquitto_publish() has even returned here.
        ++inflight_;
        lock.unlock();
        const Message& m = item.message;
        const int rc =
            mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.empty() ? nullptr : m.payload.data(), 1, m.retain);
        lock.lock();
        // Accepted: the message stays counted in inflight_ until its acknowledgement. On an error
        // none will come, so the count is taken back.
        if (rc == MOSQ_ERR_SUCCESS) continue;
        --inflight_;
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            // The connection went between the check and the call: wait for it again, unless
            // a newer one of its topic came meanwhile.
            connected_ = false;
            if (item.message.superseded_by_later && waiting_.count(item.message.topic) != 0) {
                ++superseded_;
                continue;
            }
            queued_bytes_ += bytes_of(item.message);
            const bool snapshot = item.message.superseded_by_later;
            const std::string topic = item.message.topic;
            // Back at the front, where it was, so the order on the topic holds. The counters and
            // the waiting_ entry are restored with it, and a newer snapshot can replace it again.
            queue_.push_front(std::move(item));
            if (snapshot) waiting_[topic] = queue_.begin();
            ++queued_messages_;
            continue;
        }
        // Any other error concerns the message itself, such as a topic the library rejects.
        // Repeating it would block the queue behind it, so it is dropped with a line.
        ++dropped_;
        const std::string line = who_ + ": the message on " + m.topic +
                                 " was not accepted: " + mosquitto_strerror(rc) + "\n";
        lock.unlock();
        print_(line);
        lock.lock();
    }
    // Tasks still queued (keeping a record on disk) run even when their messages could not.
    std::vector<std::function<void()>> tasks;
    for (auto& i : queue_)
        if (i.task) tasks.push_back(std::move(i.task));
    // The tasks are moved out first and run without the lock, in their queued order; one that
    // publishes now finds pump_stop_ set and its message is counted as dropped.
    lock.unlock();
    for (auto& t : tasks) t();
}

std::size_t MqttClient::stop(Message last, std::chrono::milliseconds drain) {
    std::vector<Message> lasts;
    lasts.push_back(std::move(last));
    return stop_all({this}, std::move(lasts), drain);
}

std::size_t MqttClient::stop_all(const std::vector<MqttClient*>& clients,
                                 std::vector<Message> last, std::chrono::milliseconds drain) {
    // Clients without a last message of their own get an empty one, which stop_publishing() does
    // not send.
    last.resize(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
        clients[i]->stop_publishing(std::move(last[i]));
    // One deadline for all: with 5 s to drain, a first client that takes 3 leaves the second 2,
    // though that one has been sending meanwhile too.
    const auto drained_by = std::chrono::steady_clock::now() + drain;
    std::size_t undelivered = 0;
    for (MqttClient* c : clients) undelivered += c->stop_pump(drained_by);
    // A network thread notices within its loop's wait: all are told before any is joined.
    for (MqttClient* c : clients) c->ask_network_stop();
    for (MqttClient* c : clients) c->stop_network();
    return undelivered;
}

void MqttClient::stop_publishing(Message last) {
    // Never started or already stopped: each step returns quietly, so a repeated stop does no harm
    // and reports 0 undelivered.
    if (mosq_ == nullptr || !pump_.joinable()) return;
    // Queued before the lock is taken, since enqueue() locks the same mutex. stopping_ only
    // silences the report of a lost connection; the pump goes on sending.
    if (!last.topic.empty()) publish(std::move(last));
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
}

std::size_t MqttClient::stop_pump(std::chrono::steady_clock::time_point drained_by) {
    if (mosq_ == nullptr || !pump_.joinable()) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for acknowledgements, not just for an empty queue. With 5 queued and 2 unacknowledged
    // at the deadline, 7 are returned and counted as dropped.
    cv_.wait_until(lock, drained_by, [this] { return queued_messages_ == 0 && inflight_ == 0; });
    const std::size_t undelivered = queued_messages_ + inflight_;
    dropped_ += undelivered;
    pump_stop_ = true;
    cv_.notify_all();
    // Released before the join: the pump needs the mutex to see pump_stop_ and leave.
    lock.unlock();
    pump_.join();
    return undelivered;
}

void MqttClient::ask_network_stop() {
    if (mosq_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    net_stop_ = true;
    cv_.notify_all();
}

void MqttClient::stop_network() {
    if (mosq_ == nullptr) return;
    // The flag is set again for a caller that did not ask first; setting it twice changes nothing.
    if (net_.joinable()) {
        ask_network_stop();
        net_.join();
        // The network thread is gone: this one sends the DISCONNECT, briefly.
        if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS)
            for (int i = 0; i < 10 && mosquitto_socket(mosq_) >= 0; ++i)
                if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    // Both threads have ended, so the leftovers can go. They were already counted in stop_pump();
    // zeroing here keeps counts() from showing them as still queued.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    waiting_.clear();
    queued_messages_ = 0;
    queued_bytes_ = 0;
    inflight_ = 0;
    connected_ = false;
}

// Taken under one lock, so the figures belong to the same moment. The first connect is no
// reconnect: 3 connects give 2, and none gives 0 rather than a wrapped -1.
MqttClient::Counts MqttClient::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c;
    c.published = published_;
    c.dropped = dropped_;
    c.superseded = superseded_;
    c.reconnects = connects_ > 1 ? static_cast<std::uint64_t>(connects_ - 1) : 0;
    c.queued = queued_messages_ + inflight_;
    c.connected = connected_;
    return c;
}

}  // namespace bench
