# Runs before the files are placed.
echo "greet-data: pre-install hook: preparing /var/lib/greet-data"
mkdir -p /var/lib/greet-data
echo "pre_install: greetings not placed yet" > /var/lib/greet-data/hooks.log
