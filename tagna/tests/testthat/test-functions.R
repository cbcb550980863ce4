# The user functions: tags in UTF-8, refused tags, results shaped as is.na shapes them.

test_that("tags are converted to UTF-8 first, and a string that is no tag is refused by name", {
  latin1 <- "\xe9"
  Encoding(latin1) <- "latin1"
  x <- tag_missing(c(latin1, "\u00e9", "-\u00e9", "ab", "", "-z"))
  expect_identical(bytes_of(x)[5:6, 1:3], matrix(as.raw(c(0xc3, 0xa9)), 2, 3))
  expect_identical(missing_tags(x), c("\u00e9", "\u00e9", "-\u00e9", "ab", NA, "-z"))
  expect_identical(Encoding(missing_tags(x)[1:3]), rep("UTF-8", 3))
  expect_identical(has_missing_tag(x, latin1), c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE))
  expect_identical(bytes_of(x[5]), bytes_of(NA_real_))

  cut <- "\xe2\x82"
  Encoding(cut) <- "bytes"
  for (bad in c("abc", "-", "--xy", "\u20ac", "-\u20ac", "a\u00e9")) {
    # Named as R prints it in this locale.
    named <- paste("not a tag:", encodeString(bad, quote = '"'))
    expect_error(tag_missing(c("r", bad)), named, fixed = TRUE)
    expect_error(has_missing_tag(x, bad), named, fixed = TRUE)
  }
  expect_error(tag_missing(cut), "not a tag")
  expect_error(tag_missing(c("abc", "xyz")), 'not tags: "abc", "xyz"', fixed = TRUE)
  expect_error(has_missing_tag(x, ""), "not a tag")
  expect_error(tag_missing(c("r", NA)), "NA")
  expect_error(tag_missing(1), "character")
  expect_error(has_missing_tag(x, c("a", "b")), "one string")
  expect_error(has_missing_tag(x, NA_character_), "one string")
  # A stored tag that is not UTF-8 comes back as bytes, never as broken UTF-8.
  foreign <- tag(cut)
  expect_identical(Encoding(missing_tags(foreign)), "bytes")
  expect_true(has_missing_tag(foreign))
})

test_that("results keep names, dim and dimnames; data frames are answered column by column", {
  answers <- c(age = 34, income = NA, children = NA)
  answers[2:3] <- tag_missing(c("r", "-n"))
  expect_identical(missing_tags(answers), c(age = NA, income = "r", children = "-n"))
  expect_identical(has_missing_tag(answers), c(age = FALSE, income = TRUE, children = TRUE))
  expect_identical(has_missing_tag(answers, "-n"), c(age = FALSE, income = FALSE, children = TRUE))
  expect_identical(names(tag_missing(c(a = "r", b = ""))), c("a", "b"))

  m <- matrix(tag_missing(c("r", "", "-n", "dk")), 2, dimnames = list(c("a", "b"), c("u", "v")))
  expect_identical(attributes(tag_missing(matrix("r", 2, 3))), list(dim = 2:3))
  expect_identical(has_missing_tag(m, "d"), array(c(FALSE, FALSE, FALSE, TRUE), 2:3 - 0:1, dimnames(m)))
  expect_identical(missing_tags(m), array(c("r", NA, "-n", "dk"), c(2L, 2L), dimnames(m)))

  for (rows in list(NULL, c("p", "q"))) {
    df <- data.frame(age = c(34, m[1, 1]), name = c("Ada", NA), n = c(NA, 2L), row.names = rows)
    shape <- attributes(is.na(df))
    expect_identical(attributes(has_missing_tag(df)), shape)
    expect_identical(attributes(missing_tags(df)), shape)
    expect_identical(as.vector(has_missing_tag(df, "r")), c(FALSE, TRUE, rep(FALSE, 4)))
    expect_identical(as.vector(missing_tags(df)), c(NA, "r", rep(NA, 4)))
  }
  empty <- data.frame(row.names = 1:3)
  expect_identical(has_missing_tag(empty), is.na(empty))
  expect_identical(dim(missing_tags(empty)), c(3L, 0L))
})

test_that("negation and abs() change a tag's sign, which is stored in the value", {
  x <- tag_missing(c("r", "-n"))
  expect_identical(missing_tags(-x), c("-r", "n"))
  expect_identical(missing_tags(abs(x)), c("r", "n"))
})

test_that("values of other types carry no tags; other arguments are refused", {
  expect_identical(has_missing_tag(c(a = NA, b = 1L)), c(a = FALSE, b = FALSE))
  expect_identical(has_missing_tag(list(tag_missing("r")), NULL), FALSE)
  expect_error(missing_tags(1L), "double")
  expect_error(unlock_environment(list()), "environment")
  e <- new.env()
  lockEnvironment(e)
  expect_true(unlock_environment(e))
})

test_that("zero-length input gives zero-length results of each function's type", {
  expect_identical(tag_missing(character(0)), numeric(0))
  expect_identical(has_missing_tag(numeric(0)), logical(0))
  expect_identical(has_missing_tag(numeric(0), "r"), logical(0))
  expect_identical(has_missing_tag(character(0)), logical(0))
  expect_identical(missing_tags(numeric(0)), character(0))
  expect_identical(tag_missing(matrix(character(0), 0, 3)), matrix(numeric(0), 0, 3))
  expect_identical(dim(missing_tags(data.frame(a = numeric(0)))), c(0L, 1L))
})

test_that("tags survive binary saving, subsetting, sorting and data frame work", {
  x <- c(1, tag_missing("dk"), 3, tag_missing("-r"), tag_missing("a"))
  tags <- missing_tags(x)
  file <- tempfile()
  on.exit(unlink(file))
  saveRDS(x, file)
  expect_identical(missing_tags(readRDS(file)), tags)
  y <- x
  save(y, file = file)
  rm(y)
  load(file)
  expect_identical(missing_tags(y), tags)
  expect_identical(missing_tags(unserialize(serialize(x, NULL))), tags)
  expect_identical(missing_tags(rev(x)), rev(tags))
  expect_identical(missing_tags(c(x[2], x[4:5])), tags[c(2, 4, 5)])
  expect_identical(missing_tags(sort(x, na.last = TRUE)), c(NA, NA, tags[c(2, 4, 5)]))
  df <- data.frame(id = 1:5, v = x)
  both <- rbind(df, df)
  expect_identical(missing_tags(both$v), c(tags, tags))
  merged <- merge(df, data.frame(id = c(2, 4), w = 0), by = "id")
  expect_identical(missing_tags(merged$v), tags[c(2, 4)])
  parts <- split(df$v, c(1, 2, 1, 2, 1))
  expect_identical(missing_tags(parts[["2"]]), tags[c(2, 4)])
  # the tag-aware stand-ins for unique, match and %in%, which see one NA
  expect_identical(unique(missing_tags(x)), c(NA, "dk", "-r", "a"))
  expect_identical(which(missing_tags(x) == "-r"), 4L)
  expect_identical(has_missing_tag(x, "-r"), c(FALSE, FALSE, FALSE, TRUE, FALSE))
})
