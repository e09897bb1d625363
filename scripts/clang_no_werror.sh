#!/bin/sh
# Compiler launcher of the fuzzing build: other modules' code is written for gcc's warning set;
# under clang their warnings stay warnings here.
exec "$@" -Wno-error
