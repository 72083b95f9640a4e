# quillo_bindings(NAME TABLE FnName MANIFESTS a.json b.json …)
# Generates the C++ glue of a set of service manifests: the record structs and codecs
# (app/api/<Stem>.h), and a table FnName() of the services found with the entries that bind
# their operations (app/api/<fn_name>.h). Sets in the caller NAME_RECORD_SOURCES (the codecs,
# which the services themselves use), NAME_TABLE_SOURCES (the table and entries, which call
# the service classes, so they are compiled above them) and NAME_INCLUDE.
find_program(QUILLO_NODE node REQUIRED)
set(QUILLO_BINDGEN_DIR ${CMAKE_CURRENT_LIST_DIR})

function(quillo_bindings name)
  cmake_parse_arguments(Q "" "TABLE" "MANIFESTS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" table_file ${Q_TABLE})
  string(TOLOWER ${table_file} table_file)
  set(outputs ${out}/app/api/${table_file}.h ${out}/app/api/${table_file}.cc)
  set(sources)
  foreach(m ${Q_MANIFESTS})
    get_filename_component(stem ${m} NAME_WE)
    list(APPEND outputs ${out}/app/api/${stem}.h ${out}/app/api/${stem}.cc)
    list(APPEND sources ${out}/app/api/${stem}.cc)
  endforeach()
  file(GLOB bindgen_sources ${QUILLO_BINDGEN_DIR}/*.mjs)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${QUILLO_NODE} ${QUILLO_BINDGEN_DIR}/bindgen.mjs --cpp ${out} --table ${Q_TABLE} ${Q_MANIFESTS}
    # Outputs left unchanged keep their time; touch them so the rule does not rerun.
    COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${outputs}
    DEPENDS ${Q_MANIFESTS} ${bindgen_sources}
    COMMENT "Generating bindings ${name}")
  set(${name}_RECORD_SOURCES ${sources} PARENT_SCOPE)
  set(${name}_TABLE_SOURCES ${out}/app/api/${table_file}.cc PARENT_SCOPE)
  set(${name}_INCLUDE ${out} PARENT_SCOPE)
endfunction()
