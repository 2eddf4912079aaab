# SPDX-License-Identifier: MIT
# The folder of PostgreSQL's server programs (initdb, pg_ctl), which Debian keeps off PATH, for the
# clusters that the tests and the benchmarks start of their own: OSKEL_PG_BINDIR.
if(NOT OSKEL_PG_BINDIR)
    execute_process(COMMAND pg_config --bindir OUTPUT_VARIABLE _oskel_pg_bindir OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    find_program(OSKEL_PG_CTL pg_ctl HINTS ${_oskel_pg_bindir} /usr/lib/postgresql/15/bin NO_DEFAULT_PATH REQUIRED)
    get_filename_component(OSKEL_PG_BINDIR ${OSKEL_PG_CTL} DIRECTORY)
endif()
