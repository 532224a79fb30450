#!/bin/sh
# Stand-in for the product's storage self-heal script, which mavo-util runs before it promotes
# or demotes the cluster-master role. There is no replicated storage to heal here.
exit 0
