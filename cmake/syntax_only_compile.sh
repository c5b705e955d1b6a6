#!/bin/sh
# Compiler launcher of the header checks: runs the compile command it is given for its
# diagnostics and dependency file only (-fsyntax-only, a third cheaper than making the object),
# then leaves an empty object where the command would have written one, so that the build sees
# the check done until a header it read changes.
object=
previous=
for argument; do
    [ "$previous" = -o ] && object=$argument
    previous=$argument
done
"$@" -fsyntax-only && : >"$object"
