// The image tool's status reporter: the events through which the management console learns
// the outcome of an operation it started with an operation id. Without an id nothing is filed.
#pragma once

#include <sstream>
#include <string>

#include "mavo/events.h"

class Img_op_status {
public:
    Img_op_status() = default;
    Img_op_status(const Img_op_status&) = delete;
    Img_op_status& operator=(const Img_op_status&) = delete;

    // "Image Op Status" for the run's result.
    void send_op_status_event(int result);
    // An event of `kind` for the result; `extra` is appended and begins with its own "|".
    void send_pelor_event(int result, const std::string& kind, const std::string& extra);
    // "Task Status" with the command line as the task detail.
    void put_task(const std::string& task_result);
    // "Task Status" naming the desktop's domain by its uuid; an error of 0 is left out.
    void put_domain_task(const std::string& task_result, const std::string& task_detail, int task_error);

    // Looks the desktop's uuid up now, for a later put_domain_task after the desktop is gone.
    void resolve_domain_uuid();

    // "dbg.comment='mavo-img " + every argument and a blank + "'".
    void set_comment(int argc, char** argv);
    std::string comment() const { return m_comment.str(); }

    std::string m_op_id;
    std::string m_user;
    std::string m_desktop;
    std::ostringstream m_comment;
    MAVO::Events::Reporter m_reporter;

private:
    std::string result_fields(int result) const;
    std::string lookup_domain_uuid() const;

    bool m_domain_resolved = false;
    std::string m_domain_uuid;
};
