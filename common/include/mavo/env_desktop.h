// The settings chain of one desktop: four per-desktop settings files in front of the global
// chain. First hit wins: the process environment, the policy named by the desktop ("session
// settings"), the owner's personal settings file ("user"), the policy of a gold ("gold
// settings"), the desktop's "settings.local" ("local"), then MAVO::env.
//
// The per-desktop providers recompute their path and re-read their file on every lookup, so
// keys added to a file appear at once, while a key already cached keeps its first value for
// the life of the chain.
#pragma once

#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include "mavo/env.h"

namespace MAVO {

class Session;

namespace Env {

class Desktop;

// A provider whose file depends on the desktop it belongs to.
class Desktop_provider : public Provider {
public:
    Desktop_provider(Desktop& dt, const char* name) : Provider(name, false), m_dt(dt) {}

    // The policy file named by dir + "/settings.local.policy": service home + "/.mavo/settings."
    // + its PELOR_POLICY; empty when there is none (or the name is refused).
    std::string get_policy_path(const std::string& desktop_dir);

protected:
    Desktop& m_dt;

private:
    // The PELOR_POLICY last read, and the state of the file it came from.
    std::string m_policy_file;
    File_stamp m_policy_stamp;
    time_t m_policy_read_at = 0;
    std::string m_policy_name;
    Stat_memo m_policy_stat;

protected:
    // Whether a settings file the provider may use is there: access() outside a lookup batch,
    // the batch's one look inside one.
    bool file_there(const std::string& path);

private:
    Stat_memo m_there;
};

class Session : public Desktop_provider {
public:
    explicit Session(Desktop& dt) : Desktop_provider(dt, "session settings") {}
    int load() override;
};

class User : public Desktop_provider {
public:
    explicit User(Desktop& dt) : Desktop_provider(dt, "user") {}
    int load() override;
};

class Gold : public Desktop_provider {
public:
    explicit Gold(Desktop& dt) : Desktop_provider(dt, "gold settings") {}
    int load() override;
};

class Local : public Desktop_provider {
public:
    explicit Local(Desktop& dt) : Desktop_provider(dt, "local") {}
    int load() override;
};

class Desktop : public Environment {
public:
    Desktop(MAVO::Session& desktop, bool tevo);
    ~Desktop() override;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    const char* get(const char* key) override;
    // The four desktop providers in chain order; a file shared by two is printed once.
    void show(std::ostream& out) override;
    time_t last_loaded() override { return Environment::last_loaded(); }

    MAVO::Session& get_session() { return m_sess; }
    bool is_tevo() const { return m_is_tevo; }

    void set_gpu_needed(const std::string& v) { m_gpu_needed = v; }
    const std::string& get_gpu_needed() const { return m_gpu_needed; }
    void set_rud_needed(const std::string& v) { m_rud_needed = v; }
    const std::string& get_rud_needed() const { return m_rud_needed; }
    void set_gpu_model(const std::string& v) { m_gpu_model = v; }
    const std::string& get_gpu_model() const { return m_gpu_model; }

private:
    std::unique_ptr<Env::Session> m_session;
    std::unique_ptr<Env::User> m_user;
    std::unique_ptr<Env::Gold> m_gold;
    std::unique_ptr<Env::Local> m_local;
    bool m_is_tevo;
    MAVO::Session& m_sess;
    std::string m_gpu_needed;
    std::string m_rud_needed;
    std::string m_gpu_model;
};

}  // namespace Env
}  // namespace MAVO
