// pelor-raz3-info: an operator's read-only view of RAZ3 block images.
#pragma once

// The one-image report, or with "-cmp", "-cmp_data" or "-diff" and two files the comparison.
// Its exit status: 0, or 1 for every failure and for usage.
int raz3_info_main(int argc, char** argv);
