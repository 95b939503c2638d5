# qor_grammar(TARGET GRAMMAR_FILE NAME name)
#
# Builds the parse tables of a grammar file with tools/grammargen and adds
# them to TARGET's sources. The tables go to
# build/gen/<folder of the grammar>/<name>_tables.cc, defining
# qor::grammar::<name>_tables, with the report <name>_tables.report beside
# them. A grammar that is not LL(1) fails the build with the productions in
# conflict. Example:
#   qor_grammar(qor_lmfgrammar lmf.grammar NAME lmf)
function(qor_grammar target grammar)
  cmake_parse_arguments(Q "" "NAME" "" ${ARGN})
  get_filename_component(src ${grammar} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(outdir ${CMAKE_BINARY_DIR}/gen/${rel})
  set(out ${outdir}/${Q_NAME}_tables.cc)
  set(report ${outdir}/${Q_NAME}_tables.report)
  file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${src})
  file(MAKE_DIRECTORY ${outdir})
  add_custom_command(
    OUTPUT ${out} ${report}
    COMMAND grammargen ${Q_NAME} ${shown} ${out} ${report}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DEPENDS ${src} grammargen
    COMMENT "Parse tables of ${shown}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
