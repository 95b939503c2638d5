# Table templates of HIERGRP: headings, display formats and hidden columns of
# its output tables (see host/otb_templates.h). One entry a line:
#   PATTERN  COLUMN  FORMAT  HEADING
# PATTERN "PROC.Table" or "PROC.*"; FORMAT a format name, "-" for none, HIDE,
# or for a template variable ($name) SHOW, TITLE or SPAN; HEADING the rest
# of the line, "-" for none, '' for a column listed without a heading.
HIERGRP.SimpleStatistics  Variable        -          Variable
HIERGRP.SimpleStatistics  Mean            BEST10.    Mean
HIERGRP.SimpleStatistics  StdDev          BEST10.    Std Dev
HIERGRP.SimpleStatistics  Skewness        BEST10.    Skewness
HIERGRP.SimpleStatistics  Kurtosis        BEST10.    Kurtosis
HIERGRP.SimpleStatistics  Bimodality      BEST10.    Bimodality
HIERGRP.EigenvalueTable   Number          -          Number
HIERGRP.EigenvalueTable   Eigenvalue      -          Eigenvalue
HIERGRP.EigenvalueTable   Difference      -          Difference
HIERGRP.EigenvalueTable   Proportion      F6.4       Proportion
HIERGRP.EigenvalueTable   Cumulative      F6.4       Cumulative
# The cluster history: the number of clusters names the rows, the two
# clusters joined stand under one heading, ties are marked only when there
# are some.
HIERGRP.ClusterHistory    NumberOfClusters ID        -
HIERGRP.ClusterHistory    ^Idj1           SPAN2      Clusters Joined
HIERGRP.ClusterHistory    Idj1            -          ''
HIERGRP.ClusterHistory    Idj2            -          ''
HIERGRP.ClusterHistory    Distance        BEST10.    -
# EML: the log likelihood after the join (its ratio has a label of its own).
HIERGRP.ClusterHistory    LogLikelihood   BEST10.    Log Likelihood
HIERGRP.ClusterHistory    RmsStdOfNewCluster BEST8.  -
HIERGRP.ClusterHistory    SemipartialRSq  F6.4       -
HIERGRP.ClusterHistory    RSquared        F6.4       -
HIERGRP.ClusterHistory    ApproxExpectedRSq F6.4     -
HIERGRP.ClusterHistory    CubicClusCrit   F8.3       -
HIERGRP.ClusterHistory    PseudoF         F8.1       -
HIERGRP.ClusterHistory    PseudoTSq       F8.1       -
HIERGRP.ClusterHistory    ^LDensity       SPAN2      Maximum Density in Each Cluster
HIERGRP.ClusterHistory    LDensity        BEST10.    Lesser
HIERGRP.ClusterHistory    GDensity        BEST10.    Greater
HIERGRP.ClusterHistory    Tie             SPARSE     Tie
# The mark of a join of two modal clusters ('*'), under no heading.
HIERGRP.ClusterHistory    Flag            SPARSE     ''
