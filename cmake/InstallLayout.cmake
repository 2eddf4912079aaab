# SPDX-License-Identifier: MIT
# Where each program is installed, relative to the prefix, from the GNU install directories. The build
# tree mirrors the install tree, and the programs find each other by the relative paths between these
# folders, which protocol/InstallLayout.h carries into the code and install-layout.json into the tests.
foreach(dir BINDIR LIBEXECDIR DATADIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix: the application finds its "
                            "worker, and the coordinator its task sets, by relative paths.")
    endif()
endforeach()

set(OSKEL_APPLICATION_DIR ${CMAKE_INSTALL_BINDIR})
set(OSKEL_WORKER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/OskelWorker/worker)
# Only for trying the worker on one machine, so it stays off PATH beside the worker.
set(OSKEL_COORDINATOR_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/OskelWorker)
set(OSKEL_TASK_SETS_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/OskelWorker/coordinator-tasks)

file(RELATIVE_PATH OSKEL_WORKER_FROM_APPLICATION /${OSKEL_APPLICATION_DIR} /${OSKEL_WORKER_INSTALL_DIR})
file(RELATIVE_PATH OSKEL_TASK_SETS_FROM_COORDINATOR /${OSKEL_COORDINATOR_INSTALL_DIR} /${OSKEL_TASK_SETS_INSTALL_DIR})

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${OSKEL_APPLICATION_DIR})

set(OSKEL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/protocol/InstallLayout.h.in ${OSKEL_GENERATED_DIR}/protocol/InstallLayout.h
               @ONLY)
# Read by the Python tests, through OSKEL_INSTALL_LAYOUT.
set(OSKEL_INSTALL_LAYOUT_FILE ${PROJECT_BINARY_DIR}/install-layout.json)
configure_file(${PROJECT_SOURCE_DIR}/protocol/install-layout.json.in ${OSKEL_INSTALL_LAYOUT_FILE} @ONLY)
