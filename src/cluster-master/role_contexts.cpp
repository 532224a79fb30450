/*
 * Creates the contexts before the guards that hold their executors and releases the guards before
 * any context is destroyed; the TCP and unix socket contexts get no guard.
 */
#include "role_contexts.h"

Role_contexts::Role_contexts()
{
    main_ios.emplace();
    tcp_ios.emplace();
    unix_ios.emplace();
    mc_ios.emplace();
    timer_ios.emplace();
    mc_guard.emplace(mc_ios->get_executor());
    timer_guard.emplace(timer_ios->get_executor());
    main_guard.emplace(main_ios->get_executor());
}

Role_contexts::~Role_contexts()
{
    main_guard.reset();
    timer_guard.reset();
    mc_guard.reset();
    timer_ios.reset();
    mc_ios.reset();
    main_ios.reset();
    unix_ios.reset();
    tcp_ios.reset();
}
