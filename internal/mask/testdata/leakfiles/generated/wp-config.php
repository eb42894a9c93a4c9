<?php
define( 'DB_NAME', '[[K:wordpress]]' );
define( 'DB_USER', '[[K:wp]]' );
define( 'DB_PASSWORD', '[[S:WqZq0bvVPP7y]]' );
define( 'DB_HOST', '[[K:localhost]]' );
