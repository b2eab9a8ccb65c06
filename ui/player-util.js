// Pure helpers of the page (no DOM): loaded by the page before their module and by node's test runner.
'use strict';
