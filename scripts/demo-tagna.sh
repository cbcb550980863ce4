#!/bin/sh
# demo-tagna.sh: a small survey whose missing answers remember why they are
# missing. Uses the package as the build installed it next to $CORVEX_DIST
# (default: build/rlib).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
rlib=$(dirname "${CORVEX_DIST:-$root/build/dist}")/rlib
code=$(cat <<'EOF_R'
library(tagna)
cat("tagna loaded its", tagna_build(), "build\n\n")

# Reasons: "r" refused, "dk" did not know, "-n" question did not apply.
survey <- data.frame(
  person = c("Ada", "Ben", "Cleo", "Dev", "Eli", "Fay"),
  age = c(34, 51, tag_missing("r"), 29, 62, 45),
  income = c(41000, tag_missing("dk"), 38000, tag_missing("r"), tag_missing("-n"), 52000),
  children = c(2, 0, tag_missing("dk"), tag_missing("-n"), 3, 1)
)
cat("The answers; every missing one is a plain NA to R:\n")
print(survey, row.names = FALSE)

cat("\nWhy each answer is missing:\n")
reasons <- missing_tags(survey[-1])
rownames(reasons) <- survey$person
print(reasons, quote = FALSE)

cat("\nAnswers and reasons counted per question:\n")
print(t(sapply(survey[-1], function(v) c(
  answered = sum(!is.na(v)),
  refused = sum(has_missing_tag(v, "r")),
  did_not_know = sum(has_missing_tag(v, "dk")),
  not_applicable = sum(has_missing_tag(v, "-n")),
  any_reason = sum(has_missing_tag(v))
))))
cat("Mean income of those who answered:", mean(survey$income, na.rm = TRUE), "\n")

# The tags live in the bits of the doubles, so they survive a save and a reload.
file <- tempfile(fileext = ".rds")
saveRDS(survey, file)
back <- readRDS(file)
unlink(file)
cat("Income reasons after saving and reloading:", missing_tags(back$income), "\n")
EOF_R
)
R_LIBS="$rlib" exec Rscript --vanilla -e "$code"
