# The local service's folders and the includes each may make (scripts/check-layers): the tree as
# it is passes, and copies of it with one include planted across the rule are refused.
add_test(NAME local_service_layers
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_local_service_layers.sh ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR})
# Its programs are bash and the check script: memcheck has nothing of ours to look at in them.
set_tests_properties(local_service_layers PROPERTIES LABELS script)
