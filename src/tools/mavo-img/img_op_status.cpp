#include "img_op_status.h"

#include <memory>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/session.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

void Img_op_status::set_comment(int argc, char** argv)
{
    m_comment.str("");
    m_comment << "dbg.comment='mavo-img ";
    for (int i = 1; i < argc; ++i)
        m_comment << argv[i] << " ";
    m_comment << "'";
}

std::string Img_op_status::result_fields(int result) const
{
    return "op_id=" + m_op_id + "|progress=100|error_code=" + std::to_string(-result) +
           "|dbg.error=" + pelor_err_to_str(result);
}

void Img_op_status::send_op_status_event(int result)
{
    if (m_op_id.empty())
        return;
    m_reporter.put("Image Op Status", "info", result_fields(result) + "|" + comment() + "|dbg.from=mavo-img");
}

void Img_op_status::send_pelor_event(int result, const std::string& kind, const std::string& extra)
{
    if (m_op_id.empty())
        return;
    flog.ss << "send_pelor_event pm_op_id" << m_op_id;
    flog.log(PELOR_LOG_NOTE);
    m_reporter.put(kind, "info",
                   result_fields(result) + "|user=" + m_user + "|" + comment() + "|dbg.from=mavo-img" + extra);
}

void Img_op_status::put_task(const std::string& task_result)
{
    if (m_op_id.empty())
        return;
    flog.ss << "put_task m_op_id" << m_op_id;
    flog.log(PELOR_LOG_NOTE);
    m_reporter.put("Task Status", "info",
                   "task_id=" + m_op_id + "|task_result=" + task_result + "|dbg.from=mavo-img|task_detail=" +
                       comment());
}

std::string Img_op_status::lookup_domain_uuid() const
{
    std::unique_ptr<MAVO::User> user(MAVO::User::create(m_user, false));
    if (!user->is_valid()) {
        flog.ss << "invalid username " << MAVO::Log::printable(m_user);
        flog.log(PELOR_LOG_ERR);
    }
    std::string uuid;
    // An invalid user has no home: its desktop cannot exist, so the uuid stays empty.
    if (user->is_valid()) {
        MAVO::Session desktop(*user, m_desktop, false);
        if (desktop.name_ok() && desktop.exists()) {
            MAVO::Env::File settings(desktop.settings_local());
            if (const char* v = settings.get("MAVO_SESSION_UUID"))
                uuid = v;
        }
    }
    return uuid;
}

void Img_op_status::resolve_domain_uuid()
{
    if (m_op_id.empty())
        return;
    m_domain_uuid = lookup_domain_uuid();
    m_domain_resolved = true;
}

void Img_op_status::put_domain_task(const std::string& task_result, const std::string& task_detail, int task_error)
{
    if (m_op_id.empty())
        return;
    const std::string uuid = m_domain_resolved ? m_domain_uuid : lookup_domain_uuid();
    std::string message = "task_id=" + m_op_id + "|domain_uuid=" + uuid + "|task_result=" + task_result +
                          "|dbg.from=mavo-img|task_detail=" + task_detail;
    if (task_error != 0)
        message += "|error_code=" + std::to_string(task_error);
    m_reporter.put("Task Status", "info", message);
}
