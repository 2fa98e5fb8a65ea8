# No access of a kernel reaches past its n elements, whatever flags built the
# package. The fenced buffers of test-kernels.R fault on any access that the
# CPU makes; AVX's masked moves (vmaskmovpd and the like) are the accesses a
# CPU may or may not make in their masked-off lanes: AMD's manual leaves a
# fault there to the implementation. gcc's vectorizer makes them of a
# guarded copy loop at -O3, so the installed shared object is read for them.

test_that("the shared object holds no AVX masked move, whose masked-off lanes may fault", {
  skip_if_not(identical(R.version$arch, "x86_64"), "AVX is x86-64's")
  objdump <- Sys.which("objdump")
  if (!nzchar(objdump)) skip("objdump is not on PATH")
  so <- loaded_shared_object()
  expect_true(file.exists(so))
  code <- system2(objdump, c("-d", "--no-show-raw-insn", "-C", shQuote(so)), stdout = TRUE)
  expect_true(any(grepl("linkinv_avx2_fma", code, fixed = TRUE)))
  function_of <- cummax(ifelse(grepl("^[0-9a-f]+ <.*>:$", code), seq_along(code), 0L))
  masked <- grepl("\\bv(p)?maskmov", code)
  expect_identical(unique(code[function_of[masked]]), character())
})
