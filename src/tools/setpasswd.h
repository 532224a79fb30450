// mavo-setpasswd: hands a user's password, encrypted, to the cluster master.
#pragma once

int setpasswd_main(int argc, char** argv);
