/*
 * Keeps a connection to an MQTT broker through libmosquitto and publishes from a bounded backlog.
 * start() sets two threads going: the library's, which connects, reconnects and calls the on_
 * functions, and pump(), which works through the queue in order, handing over messages while
 * connected and running tasks in their place between them. These threads and the callers share the
 * state under mutex_ and wake each other through cv_. The will and the subscriptions have to be
 * set before start(). stop() drains for a limited time, then ends the pump before the connection.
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

void init_library() {
    static std::once_flag once;
    // Several clients may start, even from different threads, and the library is still set up
    // once.
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
    return buf;
}

// Return codes of an MQTT 3.1.1 broker: 4 is a bad user name or password, 5 is not authorized.
bool login_refusal(int rc) { return rc == 4 || rc == 5; }

}  // namespace

MqttClient::MqttClient(MqttSettings settings, std::string client_id, std::string who, Print print)
    : settings_(std::move(settings)),
      client_id_(std::move(client_id)),
      who_(std::move(who)),
      print_(std::move(print)) {}

MqttClient::~MqttClient() {
    // Destroying a joinable thread ends the process, and the library's thread calls back into this
    // object, so both must be finished before the handle is freed. Nothing is sent or waited for
    // here.
    if (pump_.joinable() || loop_running_) stop({}, std::chrono::milliseconds(0));
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttClient::set_will(const std::string& topic, const std::string& payload) {
    // Only stored: the will travels in the connect request, so start() must pass it on before
    // connecting.
    will_topic_ = topic;
    will_payload_ = payload;
}

void MqttClient::subscribe(const std::string& topic, Receive receive) {
    // The library's thread walks this list without the lock, so adding to it after start() would
    // race with the callbacks.
    subscriptions_.emplace_back(topic, std::move(receive));
}

bool MqttClient::start(std::chrono::milliseconds wait, std::string& error) {
    init_library();
    const std::string broker = settings_.url.text();
    // `true` asks for a clean session: the broker forgets the subscriptions at each disconnect,
    // and on_connect makes them again. `this` returns to the callbacks as self_ptr.
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = who_ + ": cannot make an MQTT client: " + std::strerror(errno);
        return false;
    }
    // Fixes the protocol whose refusal codes login_refusal reads.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
    mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
    mosquitto_log_callback_set(mosq_, &MqttClient::on_log);
    // The delay between attempts grows exponentially from 1 second up to reconnect_max_s.
    mosquitto_reconnect_delay_set(mosq_, 1, static_cast<unsigned int>(settings_.reconnect_max_s),
                                  true);
    // A password without a user name is not used; a user name without a password is sent alone.
    if (!settings_.user.empty() &&
        mosquitto_username_pw_set(
            mosq_, settings_.user.c_str(),
            settings_.password.empty() ? nullptr : settings_.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        error = who_ + ": the user name is not one MQTT can carry";
        return false;
    }
    // At QoS 1 and retained, so that a subscriber who comes after the loss sees the will as well.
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
        // Without a CA file the system's certificates vouch for the broker, and the client
        // certificate is added only if one was given.
        if (settings_.ca_file.empty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            if (rc == MOSQ_ERR_SUCCESS && cert != nullptr)
                rc = mosquitto_tls_set(mosq_, nullptr, nullptr, cert, key, nullptr);
        } else {
            rc = mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, cert, key, nullptr);
        }
        // 1 demands that the broker's certificate verifies.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = who_ + ": cannot use the TLS files (--mqtt-ca, --mqtt-cert, --mqtt-key): " +
                    mosquitto_strerror(rc) + " (are they there and readable?)";
            return false;
        }
    }

    errno = 0;
    const int rc = mosquitto_connect_async(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                           settings_.keepalive_s);
    // Copied at once, before another call can overwrite errno.
    const int connect_errno = errno;
    std::string unreachable;
    // A broker that cannot be reached now may come up later, so the reason is only noted and the
    // library's thread goes on trying. An unknown host or TLS that cannot start ends start()
    // instead.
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
        // Set before the library's thread runs, because on_connect measures the downtime from it.
        down_since_ = std::chrono::steady_clock::now();
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        error = who_ + ": cannot start the MQTT client's thread";
        return false;
    }
    loop_running_ = true;
    pump_ = std::thread([this] { pump(); });

    std::unique_lock<std::mutex> lock(mutex_);
    // Gives the broker up to `wait` for its first answer, so that a wrong password shows as an
    // error of start(). When the attempt has failed already there is nothing to wait for.
    if (unreachable.empty()) cv_.wait_for(lock, wait, [this] { return answered_; });
    const int answer = answered_ ? first_answer_ : 0;
    const bool connected = connected_;
    const std::string log_error = last_log_error_;
    if (!unreachable.empty()) down_reported_ = true;
    lock.unlock();
    if (answered_ && answer != 0) {
        // Positive answers are the broker's refusal codes; on_disconnect stores a TLS failure as a
        // negative number.
        if (answer > 0) {
            error = who_ + ": " + broker +
                    " refused the connection: " + mosquitto_connack_string(answer) +
                    (login_refusal(answer) ? " (check --mqtt-user and --mqtt-password-file)" : "");
        } else {
            error = who_ + ": TLS to " + broker +
                    " failed: " + (log_error.empty() ? mosquitto_strerror(-answer) : log_error) +
                    " (check --mqtt-ca, --mqtt-cert and --mqtt-key)";
        }
        // Both threads run by now and must end before the failure is returned.
        stop({}, std::chrono::milliseconds(0));
        return false;
    }
    // Not connected yet still counts as started: messages can be queued, and the pump sends them
    // once on_connect reports success.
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
        // Only the first answer is kept for start(); the results of later attempts leave it alone.
        if (!self->answered_) {
            self->answered_ = true;
            self->first_answer_ = rc;
        }
        if (rc == 0) {
            self->connected_ = true;
            const auto down = std::chrono::steady_clock::now() - self->down_since_;
            // connects_ counts successes. After the first one, a return is announced only if the
            // loss or a refusal was noted before.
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
        self->cv_.notify_all();
    }
    // Done without the lock, since the library may log from inside the call and on_log takes
    // mutex_.
    if (rc == 0)
        for (const auto& s : self->subscriptions_)
            mosquitto_subscribe(mosq, nullptr, s.first.c_str(), 1);
    if (!line.empty()) self->print_(line);
}

void MqttClient::on_disconnect(mosquitto*, void* self_ptr, int rc) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        const bool was = self->connected_;
        self->connected_ = false;
        // A failed TLS handshake brings no answer from the broker, so it is recorded here;
        // otherwise start() would wait its full time and then report the broker as merely
        // unreachable.
        if (!self->answered_ && rc == MOSQ_ERR_TLS) {
            self->answered_ = true;
            self->first_answer_ = -rc;
        }
        // Only the step from connected to down sets the clock; a failed retry must not shorten the
        // downtime on_connect prints.
        if (was) self->down_since_ = std::chrono::steady_clock::now();
        // rc is 0 for a disconnect this side asked for, which is no loss to report.
        if (was && rc != 0 && !self->stopping_) {
            self->down_reported_ = true;
            line = self->who_ + ": connection to " + self->settings_.url.text() + " lost (" +
                   self->why_down(rc) + "); trying again with a growing delay\n";
        }
        self->cv_.notify_all();
    }
    if (!line.empty()) self->print_(line);
}

void MqttClient::on_publish(mosquitto*, void* self_ptr, int) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // At QoS 1 this callback means the broker has acknowledged the message, which frees a place in
    // the window and may let the pump or stop() go on.
    if (self->inflight_ > 0) --self->inflight_;
    ++self->published_;
    self->cv_.notify_all();
}

void MqttClient::on_message(mosquitto*, void* self_ptr, const mosquitto_message* m) {
    auto* self = static_cast<MqttClient*>(self_ptr);
    // A retained message is a stored one that the broker sends again on each new subscription, so
    // it would be handled anew after every reconnect.
    if (m == nullptr || m->topic == nullptr || m->retain) return;
    const std::string topic = m->topic;
    // Built from the length, because a payload may hold zero bytes; an empty one may come as a
    // null pointer.
    const std::string payload(static_cast<const char*>(m->payload),
                              m->payload == nullptr ? 0 : static_cast<std::size_t>(m->payloadlen));
    // Topics are compared as plain text, so a filter with + or # would never match here. The
    // receiver runs on the library's thread without the lock and may call publish().
    for (const auto& s : self->subscriptions_)
        if (s.first == topic) s.second(topic, payload);
}

void MqttClient::on_log(mosquitto*, void* self_ptr, int level, const char* text) {
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
    auto* self = static_cast<MqttClient*>(self_ptr);
    // The library can log from within a call made to it, so calling it with mutex_ held could
    // deadlock here.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->last_log_error_ = text;
}

std::string MqttClient::why_down(int rc) const {
    // Reads last_log_error_ without locking: on_disconnect calls this with mutex_ held.
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    if (rc == MOSQ_ERR_TLS && !last_log_error_.empty()) why += ": " + last_log_error_;
    return why;
}

void MqttClient::publish(Message message) {
    Item item;
    item.message = std::move(message);
    enqueue(std::move(item));
}

void MqttClient::run_task(std::function<void()> task) {
    Item item;
    // The task runs on the pump's thread once the messages queued before it have left the queue,
    // which does not mean they are acknowledged.
    item.task = std::move(task);
    enqueue(std::move(item));
}

void MqttClient::enqueue(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the pump is told to stop nothing more is queued: a message counts as dropped and a task
    // is not run.
    if (pump_stop_) {
        if (!item.task) ++dropped_;
        return;
    }
    if (!item.task) {
        // Tasks do not count against the backlog. When it is full, the oldest message that a later
        // one supersedes makes room, and if there is none the new message is lost. With a backlog
        // of 3 holding A, B and C, of which only B is superseded, D leaves A, C, D.
        if (queued_messages_ >= settings_.backlog) {
            const auto old = std::find_if(queue_.begin(), queue_.end(), [](const Item& i) {
                return !i.task && i.message.superseded_by_later;
            });
            ++dropped_;
            if (old == queue_.end()) return;
            queue_.erase(old);
            --queued_messages_;
        }
        ++queued_messages_;
    }
    queue_.push_back(std::move(item));
    cv_.notify_all();
}

void MqttClient::pump() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A task at the front runs with or without a connection, but one behind a message waits
        // for it, which keeps the order.
        cv_.wait(lock, [this] {
            return pump_stop_ || (!queue_.empty() &&
                                  (queue_.front().task || (connected_ && inflight_ < kWindow)));
        });
        if (pump_stop_) break;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (item.task) {
            // Unlocked, so that a task can publish or queue more work.
            lock.unlock();
            item.task();
            lock.lock();
            continue;
        }
        --queued_messages_;
        // Counted before the lock goes: the acknowledgement can arrive before mosquitto_publish
        // returns, and on_publish would then find nothing to take off.
        ++inflight_;
        lock.unlock();
        const Message& m = item.message;
        const int rc =
            mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.empty() ? nullptr : m.payload.data(), 1, m.retain);
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS) continue;
        // The library did not take the message, so no on_publish will undo the count.
        --inflight_;
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            // The connection went between the check and the call: wait for it again.
            connected_ = false;
            // Back at the front, so that it stays ahead of later messages, even if the backlog has
            // filled in the meantime.
            queue_.push_front(std::move(item));
            ++queued_messages_;
            continue;
        }
        ++dropped_;
        const std::string line = who_ + ": the message on " + m.topic +
                                 " was not accepted: " + mosquitto_strerror(rc) + "\n";
        lock.unlock();
        print_(line);
        lock.lock();
    }
    // Tasks still queued (keeping a record on disk) run even when their messages could not.
    std::vector<std::function<void()>> tasks;
    // enqueue() refuses everything from here on, so this collects the last of the tasks; they run
    // after the lock is released.
    for (auto& i : queue_)
        if (i.task) tasks.push_back(std::move(i.task));
    lock.unlock();
    for (auto& t : tasks) t();
}

std::size_t MqttClient::stop(Message last, std::chrono::milliseconds drain) {
    if (mosq_ == nullptr) return 0;
    std::size_t undelivered = 0;
    if (pump_.joinable()) {
        // Queued like any other message, so it goes out after those already waiting.
        if (!last.topic.empty()) publish(std::move(last));
        std::unique_lock<std::mutex> lock(mutex_);
        // Keeps on_disconnect from announcing a lost connection during the shutdown.
        stopping_ = true;
        // Waits for the acknowledgements as well as the queue; whatever is left when the time is
        // up counts as undelivered and as dropped.
        cv_.wait_for(lock, drain, [this] { return queued_messages_ == 0 && inflight_ == 0; });
        undelivered = queued_messages_ + inflight_;
        dropped_ += undelivered;
        pump_stop_ = true;
        cv_.notify_all();
        // The pump needs the lock to see pump_stop_, so holding it through the join would
        // deadlock.
        lock.unlock();
        pump_.join();
    }
    if (loop_running_) {
        // The disconnect comes first: without force, mosquitto_loop_stop waits for the thread,
        // which ends only after a disconnect. A proper disconnect also keeps the broker from
        // publishing the will.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        loop_running_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    queued_messages_ = 0;
    inflight_ = 0;
    connected_ = false;
    return undelivered;
}

MqttClient::Counts MqttClient::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c;
    c.published = published_;
    c.dropped = dropped_;
    // The first connection is no reconnect: 3 connections make 2, and none or one makes 0.
    c.reconnects = connects_ > 1 ? static_cast<std::uint64_t>(connects_ - 1) : 0;
    c.queued = queued_messages_ + inflight_;
    c.connected = connected_;
    return c;
}

}  // namespace bench
