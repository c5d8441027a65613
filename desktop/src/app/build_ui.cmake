# Builds the front end into OUT_DIR: `npm ci` when the installed packages are
# missing or older than the lock file, then `npm run build`.
#   cmake -DNPM=<npm> -DUI_DIR=<ui> -DOUT_DIR=<dir> -DAPI_HOST=<host> -P build_ui.cmake
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env VITE_API_HOST=${API_HOST}
                        ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${UI_DIR} COMMAND_ERROR_IS_FATAL ANY)
