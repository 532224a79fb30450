#include <iostream>

#include "mavo/debug.h"
#include "mavo/log2html.h"
#include "mavo/session.h"
#include "mavo_img.h"

int Mavo_img::apply_policy()
{
    int r = check_desktop(*m_plain_session, CHECK_GOLD);
    if (r < 0)
        return r;
    r = m_plain_session->assign_policy(m_policy);
    return r < 0 ? r : 0;
}

int Mavo_img::log_to_html()
{
    const std::string path = m_plain_session->instance_dir() + "/pelor.txt";
    const int r = filter_log_to_html(path, m_css_path, m_level, std::cout);
    std::cout.flush();
    return r;
}
