# npm ci, unless node_modules was already installed from the current package files.
# node_modules belongs to the checkout and is shared by all its build folders: each folder runs
# this once, and only the first (or the first after package.json, the lock or .npmrc changed)
# installs. Another npm ci would wipe the packages under browser suites running from a sibling
# folder, and cost the same time again.
#   cmake -DNPM=<npm> -P npm-ci.cmake   (in frontend/)
set(stamp node_modules/.brennix-npm-ci.stamp)
# Build folders built side by side (./test.sh builds the Windows tree beside the Linux one) take
# turns: one installs, the others then find the stamp current.
file(LOCK ${CMAKE_CURRENT_SOURCE_DIR}/.npm-ci.lock GUARD PROCESS TIMEOUT 1200)
set(install FALSE)
foreach(input package.json package-lock.json .npmrc)
  # IS_NEWER_THAN also holds when the stamp is missing or the times are equal.
  if(${CMAKE_CURRENT_SOURCE_DIR}/${input} IS_NEWER_THAN ${CMAKE_CURRENT_SOURCE_DIR}/${stamp})
    set(install TRUE)
  endif()
endforeach()
if(install)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
  file(TOUCH ${stamp})
endif()
